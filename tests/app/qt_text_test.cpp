// Paths between their bytes and Qt: any bytes come back as they were, also through the
// command line's parsing, and a UTF-8 path is the QString every other text conversion gives.
#include "app/qt_text.h"

#include <gtest/gtest.h>

#include <string>

#include "app/command_line.h"

namespace morva {
namespace {

TEST(PathText, AnyBytesComeBackAndUtf8IsTheUsualText) {
    struct Case {
        std::string Path;
        bool Utf8;
    };
    const Case cases[] = {
        {"/home/ana/relatório.pdf", true},
        {"/tmp/文件 \xf0\x9f\x93\x81.txt", true},  // past the first plane
        {"/tmp/\xef\xbf\xbd", true},                // U+FFFD itself
        {"", true},
        {"/tmp/caf\xe9.txt", false},                 // Latin-1
        {"/tmp/\x80\xbf\xc0\xc1\xf5\xff", false},    // bytes that never start or continue UTF-8
        {"/tmp/\xc3", false},                        // a sequence cut short at the end
        {"/tmp/\xe2\x82z", false},                   // cut short before a plain character
        {"/tmp/\xed\xa0\x80", false},                // an encoded surrogate
        {"/tmp/\xe0\x80\xaf", false},                // an overlong "/"
    };
    for (const Case& c : cases) {
        const QString text = PathText(c.Path);
        EXPECT_EQ(PathBytes(text), c.Path) << c.Path;
        // UTF-8 is the same text as every other conversion gives; anything else no U+FFFD.
        if (c.Utf8) {
            EXPECT_EQ(text, QtText(c.Path)) << c.Path;
            EXPECT_EQ(StdText(text), c.Path) << c.Path;
        } else {
            EXPECT_FALSE(text.contains(QChar(0xfffd))) << c.Path;
        }
    }
    // A Latin-1 byte is not taken for the UTF-8 character of the same value.
    EXPECT_NE(PathText("caf\xe9"), PathText("caf\xc3\xa9"));
    EXPECT_EQ(PathText("caf\xe9").size(), 4);
}

// The command line keeps them through its parsing, relative to a folder whose own name is
// not UTF-8, for files, --mirror's folder and --config.
TEST(PathText, TheCommandLineKeepsThePathsBytes) {
    const QString current = PathText("/home/jos\xe9");
    const TCommandLine files =
        ParseCommandLine({"morva-ftp", PathText("caf\xe9.txt"), PathText("/srv/\xff/b.bin"), PathText("../d\xe9j\xe0")},
                         current);
    ASSERT_FALSE(files.ExitCode);
    ASSERT_EQ(files.Files.size(), 3);
    EXPECT_EQ(PathBytes(files.Files[0]), "/home/jos\xe9/caf\xe9.txt");
    EXPECT_EQ(PathBytes(files.Files[1]), "/srv/\xff/b.bin");
    EXPECT_EQ(PathBytes(files.Files[2]), "/home/d\xe9j\xe0");

    const TCommandLine mirror = ParseCommandLine(
        {"morva-ftp", "--config", PathText("m\xe9.conf"), PathText("--mirror=s\xedtio"), "--batch"}, current);
    ASSERT_FALSE(mirror.ExitCode);
    ASSERT_TRUE(mirror.ConfigFile);
    EXPECT_EQ(PathBytes(*mirror.ConfigFile), "/home/jos\xe9/m\xe9.conf");
    EXPECT_EQ(PathBytes(mirror.MirrorDir), "/home/jos\xe9/s\xedtio");
}

}  // namespace
}  // namespace morva
