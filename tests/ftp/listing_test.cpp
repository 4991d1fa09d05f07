// The directory-listing parser against listing lines as real servers write them: MLSD facts,
// Unix "ls -l" (vsftpd, pure-ftpd, ProFTPD, busybox), DOS/IIS and VAX/VMS, with the awkward
// ones (names with spaces, links, devices, times without a year, continued VMS entries), and
// lines no format reads, which go to the caller's event or are skipped.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "ftp/listing.h"

namespace morva::test {
namespace {

// An item as one line of text: kind, [name], -> [target], size ("~" when in blocks),
// time to its precision with UTC or local, then the permissions and unique fact if any.
std::string Describe(const TIdFtpListItem& AItem) {
    // The numeric value of Kind indexes this table, so the words must stand in the order of the
    // enumeration. A kind added there without a word here would read past the end of the array.
    static const char* kinds[] = {"file", "folder", "link", "other"};
    std::string text = std::string(kinds[AItem.Kind]) + " [" + AItem.Name + "]";
    // A link without a target still prints its arrow, as in "link [lnk] -> []", so an empty target
    // is told apart from an item that is no link.
    if (AItem.Kind == lkLink) text += " -> [" + AItem.LinkTarget + "]";
    // A missing size and a size of zero are different results: the device "null" gives "none",
    // while the empty pipe "fifo" gives 0.
    text += " size=" + (AItem.Size ? std::to_string(*AItem.Size) : std::string("none"));
    // The mark shows that the number was worked out from blocks. One VMS block of 512 bytes reads
    // "512~", but "4500/9" reads 4500 without the mark, because there the bytes themselves were
    // listed.
    if (!AItem.SizeExact) text += "~";
    // The time and its precision must be both present or both absent.
    if (!AItem.ModTime || AItem.Precision == lpNone) {
        // One without the other gives "time=mismatch", a text that none of the expected items
        // contains, so an item that contradicts itself fails its test instead of passing as one
        // without a time.
        text += AItem.ModTime || AItem.Precision != lpNone ? " time=mismatch" : " time=none";
    } else {
        const TIdFtpTime& t = *AItem.ModTime;
        char buffer[64];
        // length is the offset at which the next piece is written, over the terminating zero of
        // the piece before. A full time such as " 2024-01-01 00:00:00.123" takes 24 characters,
        // well within the buffer.
        int length = std::snprintf(buffer, sizeof buffer, " %04d-%02d-%02d", t.Year, t.Month, t.Day);
        // These comparisons need the precision values to rise from coarse to fine, since each
        // finer piece is added to the coarser ones. A date with a year but no hour stops before
        // this line and reads "2023-12-24", not "2023-12-24 00:00".
        if (AItem.Precision >= lpMinute)
            length += std::snprintf(buffer + length, sizeof buffer - length, " %02d:%02d", t.Hour, t.Minute);
        if (AItem.Precision >= lpSecond)
            length += std::snprintf(buffer + length, sizeof buffer - length, ":%02d", t.Second);
        // This is the last piece, so length need not be moved on after it.
        if (AItem.Precision >= lpMillisecond)
            std::snprintf(buffer + length, sizeof buffer - length, ".%03d", t.Millisecond);
        text += buffer;
        // The clock is part of the text, so a time marked with the wrong one fails the comparison.
        // The MLSD cases expect UTC, the three LIST formats local time.
        text += AItem.ModTimeUtc ? " UTC" : " local";
    }
    // Empty permissions and an empty unique fact add nothing here, so a value the parser fills in
    // unexpectedly shows up as extra text and fails the comparison.
    if (!AItem.Permissions.empty()) text += " perm=" + AItem.Permissions;
    if (!AItem.Unique.empty()) text += " unique=" + AItem.Unique;
    return text;
}

// One parse and its expected outcome: Lines go in together, Items are the texts Describe must give
// for the results, in order, and Skipped are the lines the parser must report as unread.
struct Case {
    std::string What;
    std::vector<std::string> Lines;
    std::vector<std::string> Items;
    // Left out, this means that no line may be skipped. The members are filled by position, so a
    // case that sets Now must still write an empty list for Skipped before it.
    std::vector<std::string> Skipped = {};
    // A fixed clock, noon on 10 March 2025, keeps the results for dates without a year the same on
    // whatever day the tests run.
    TIdFtpTime Now = {2025, 3, 10, 12, 0, 0, 0};
};

// Runs each case through its own parser, by ParseMlsd or ParseList as AMlsd says, and compares
// items, their format and the skipped lines. Failed expectations do not stop the loop, so one run
// shows the failures of several cases.
void Check(const std::vector<Case>& ACases, bool AMlsd, TIdFtpListFormat AFormat) {
    for (const Case& c : ACases) {
        SCOPED_TRACE(c.What);
        TIdFtpListParser parser;
        // The clock must be set before the parse, because a date without a year gets its year
        // while its line is read.
        parser.SetCurrentTime(c.Now);
        const auto items = AMlsd ? parser.ParseMlsd(c.Lines) : parser.ParseList(c.Lines);
        std::vector<std::string> described;
        for (const auto& item : items) {
            described.push_back(Describe(item));
            // Describe leaves the format out, so it is checked here. Otherwise a line read by the
            // wrong format's rules could pass if the text happened to agree.
            EXPECT_EQ(item.Format, AFormat) << item.Name;
        }
        // Whole lists are compared, so a missing item, an extra one or a changed order fails as
        // well as a wrong field.
        EXPECT_EQ(described, c.Items);
        // A line may yield no item and still not count as skipped: headings, totals, blank lines
        // and the entries for "." and ".." must be absent from both lists.
        EXPECT_EQ(parser.SkippedLines(), c.Skipped);
    }
}

// Names are the delicate part, since they run to the end of the line and may hold spaces, arrows
// or even a second date. In "2024 Jan  1 12:00 notes" the first date ends the columns and the rest
// is the name. One space separates date and name; further spaces belong to the name.
TEST(FtpListing, UnixLines) {
    // With the clock at 10 March 12:00, "Mar 11 11:00" is 23 hours ahead and stays in 2025, while
    // "Mar 11 12:01" is a minute over 24 hours ahead and falls in 2024. With the clock at 31
    // December 2025 22:00, "Jan  1 03:00" is five hours ahead, so the year can also be the next
    // one.
    const std::vector<Case> cases = {
        {"vsftpd: file this year, folder with a year and a space in its name",
         {"-rw-r--r--    1 1000     1000         1234 Mar 05 14:30 index.html",
          "drwxr-xr-x    2 1000     1000         4096 Dec 24  2023 old stuff"},
         {"file [index.html] size=1234 2025-03-05 14:30 local perm=rw-r--r--",
          "folder [old stuff] size=4096 2023-12-24 local perm=rwxr-xr-x"}},
        {"pure-ftpd LIST -a: total, '.' and '..' are not items; dot-files are",
         {"total 16", "drwxr-xr-x    3 1000       1000             4096 Mar 10 11:59 .",
          "drwxr-xr-x    5 1000       1000             4096 Mar  1 08:00 ..",
          "-rw-r--r--    1 1000       1000               12 Mar 10 11:59 .htaccess"},
         {"file [.htaccess] size=12 2025-03-10 11:59 local perm=rw-r--r--"}},
        {"ProFTPD, no group, busybox, ACL mark, size over 4 GiB",
         {"-rw-r--r--   1 ftp      ftp        524288 Feb 28 09:15 big file.bin",
          "-rw-r--r--   1 owner     1234 Jan  2 08:00 nogroup.txt",
          "-rw-r--r--    1 0        0             1050 Mar  9 18:07 busybox.txt",
          "-rw-r--r--+   1 user group 10 Mar  1  2024 acl.txt",
          "-rw-r--r--   1 u g 5000000000 Mar  1  2024 huge.iso"},
         {"file [big file.bin] size=524288 2025-02-28 09:15 local perm=rw-r--r--",
          "file [nogroup.txt] size=1234 2025-01-02 08:00 local perm=rw-r--r--",
          "file [busybox.txt] size=1050 2025-03-09 18:07 local perm=rw-r--r--",
          "file [acl.txt] size=10 2024-03-01 local perm=rw-r--r--",
          "file [huge.iso] size=5000000000 2024-03-01 local perm=rw-r--r--"}},
        {"names: leading and inner spaces kept, an arrow in a file's name is its name",
         {"-rw-r--r--   1 u g 5 Mar  9 10:00   two leading", "-rw-r--r--   1 u g 3 Mar  1  2024 a -> b",
          "-rw-r--r--   1 u g 3 Mar  1  2024 Jan  1 12:00 notes"},
         {"file [  two leading] size=5 2025-03-09 10:00 local perm=rw-r--r--",
          "file [a -> b] size=3 2024-03-01 local perm=rw-r--r--",
          "file [Jan  1 12:00 notes] size=3 2024-03-01 local perm=rw-r--r--"}},
        {"symbolic links with their targets, a device, a pipe",
         {"lrwxrwxrwx    1 0        0              11 Mar  1 10:00 current -> releases/42",
          "lrwxrwxrwx    1 0        0              14 Mar  1 10:00 my site -> /srv/my site",
          "crw-rw-rw- 1 root root 1, 3 Jan 1 1970 null", "prw-r--r-- 1 root root 0 Mar  1  2024 fifo"},
         {"link [current] -> [releases/42] size=11 2025-03-01 10:00 local perm=rwxrwxrwx",
          "link [my site] -> [/srv/my site] size=14 2025-03-01 10:00 local perm=rwxrwxrwx",
          "other [null] size=none 1970-01-01 local perm=rw-rw-rw-",
          "other [fifo] size=0 2024-03-01 local perm=rw-r--r--"}},
        {"no year: within a day ahead is this year, further ahead the year before",
         {"-rw-r--r-- 1 u g 1 Mar 11 11:00 tomorrow", "-rw-r--r-- 1 u g 1 Mar 11 12:01 beyond a day",
          "-rw-r--r-- 1 u g 1 Dec 31 23:00 new year's eve"},
         {"file [tomorrow] size=1 2025-03-11 11:00 local perm=rw-r--r--",
          "file [beyond a day] size=1 2024-03-11 12:01 local perm=rw-r--r--",
          "file [new year's eve] size=1 2024-12-31 23:00 local perm=rw-r--r--"}},
        {"no year on Feb 29: the latest leap year",
         {"-rw-r--r-- 1 u g 1 Feb 29 10:00 leap"},
         {"file [leap] size=1 2024-02-29 10:00 local perm=rw-r--r--"},
         {},
         {2027, 6, 1, 0, 0, 0, 0}},
        {"no year at the turn of the year: the server's clock a few hours ahead of ours",
         {"-rw-r--r-- 1 u g 1 Jan  1 03:00 early", "-rw-r--r-- 1 u g 1 Dec 31 20:00 late"},
         {"file [early] size=1 2026-01-01 03:00 local perm=rw-r--r--",
          "file [late] size=1 2025-12-31 20:00 local perm=rw-r--r--"},
         {},
         {2025, 12, 31, 22, 0, 0, 0}},
        {"not Unix lines: bad mode, no date, nothing after the date, an impossible date",
         {"-rw-r--r-x-x 1 u g 1 Mar  1 10:00 x", "-rw-r--r-- 1 u g 1 file", "-rw-r--r-- 1 u g 1 Mar  1 10:00",
          "-rw-r--r-- 1 u g 1 Feb 30  2024 x"},
         {},
         {"-rw-r--r-x-x 1 u g 1 Mar  1 10:00 x", "-rw-r--r-- 1 u g 1 file", "-rw-r--r-- 1 u g 1 Mar  1 10:00",
          "-rw-r--r-- 1 u g 1 Feb 30  2024 x"}},
    };
    // The last case expects no items, so there the format check has nothing to run on and the
    // skipped lines carry the test.
    Check(cases, false, lfUnix);
}

// The date is month, day, year: "03-05-25" is 5 March 2025, and "13-05-25" is refused rather than
// read the other way round. Two-digit years fall in either century, 25 giving 2025 and 99 giving
// 1999.
TEST(FtpListing, DosLines) {
    // Twelve o'clock is the edge of the AM and PM clock: 12:15PM stays 12:15 and 12:15AM becomes
    // 00:15, while 02:30PM becomes 14:30. After a size one space ends the column; after <DIR> the
    // padding is wider, and what exceeds it belongs to the name.
    const std::vector<Case> cases = {
        {"IIS: a folder and a file, two-digit years",
         {"03-05-25  02:30PM       <DIR>          aspnet_client",
          "03-05-25  09:53AM                  689 iisstart.htm", "01-02-99  12:15PM                    0 noon.txt",
          "01-02-99  12:15AM                    0 after midnight.txt"},
         {"folder [aspnet_client] size=none 2025-03-05 14:30 local",
          "file [iisstart.htm] size=689 2025-03-05 09:53 local", "file [noon.txt] size=0 1999-01-02 12:15 local",
          "file [after midnight.txt] size=0 1999-01-02 00:15 local"}},
        {"IIS with four-digit years, names with spaces, leading spaces kept",
         {"12-24-2023  11:05PM              1048576 backup 2023.zip",
          "12-24-2023  11:05PM       <DIR>           spaced dir",
          "12-24-2023  11:05PM                   42  spaced file"},
         {"file [backup 2023.zip] size=1048576 2023-12-24 23:05 local",
          "folder [ spaced dir] size=none 2023-12-24 23:05 local",
          "file [ spaced file] size=42 2023-12-24 23:05 local"}},
        {"Windows FTP with a 24-hour clock and a single space after <DIR>",
         {"03-05-2025  14:30 <DIR> site", "03-05-2025  14:30 7 a.txt"},
         {"folder [site] size=none 2025-03-05 14:30 local", "file [a.txt] size=7 2025-03-05 14:30 local"}},
        {"not DOS lines: 13 o'clock PM, a three-digit year, month 13, no name",
         {"03-05-25  13:30PM   1 x", "03-05-025  01:30PM   1 x", "13-05-25  01:30PM   1 x",
          "03-05-25  01:30PM   <DIR>"},
         {},
         {"03-05-25  13:30PM   1 x", "03-05-025  01:30PM   1 x", "13-05-25  01:30PM   1 x",
          "03-05-25  01:30PM   <DIR>"}},
    };
    Check(cases, false, lfDos);
}

// Here an item can depend on more than one line. A name alone waits for the line that continues
// it, and a later version can replace an earlier one. A name still waiting when the list ends is
// reported as skipped.
TEST(FtpListing, VmsLines) {
    // The first number counts blocks used, so "20/21" gives 20 * 512 = 10240, marked as inexact.
    // "4500/9" is taken as bytes, which fit into 9 blocks (4608), and "0/0" is exactly 0. Older
    // versions of a file are dropped without counting as skipped.
    const std::vector<Case> cases = {
        {"a VMS directory: heading and summary are no items, versions dropped, .DIR is a folder",
         {"Directory DISK$USER:[ANONYMOUS]", "",
          "AAAREADME.TXT;2          1/3       24-JUN-2004 11:05:27  [SYSTEM]  (RWED,RWED,RE,RE)",
          "SUBDIR.DIR;1             1/3       12-JAN-2004 10:00     [USER,ANON]  (RWE,RWE,RE,E)", "",
          "Total of 2 files, 2/6 blocks."},
         {"file [AAAREADME.TXT] size=512~ 2004-06-24 11:05:27 local perm=(RWED,RWED,RE,RE)",
          "folder [SUBDIR] size=none 2004-01-12 10:00 local perm=(RWE,RWE,RE,E)"}},
        {"an entry continued on the next line",
         {"VERY_LONG_FILE_NAME_FOR_THE_NAME_COLUMN.HTML;1",
          "                        20/21      01-FEB-2003 09:30:00  [SYSTEM]  (RWED,RWED,RE,)",
          "SHORT.TXT;1              2/3       01-FEB-2003 09:31:00  [SYSTEM]  (RWED,RWED,RE,)"},
         {"file [VERY_LONG_FILE_NAME_FOR_THE_NAME_COLUMN.HTML] size=10240~ 2003-02-01 09:30:00 local "
          "perm=(RWED,RWED,RE,)",
          "file [SHORT.TXT] size=1024~ 2003-02-01 09:31:00 local perm=(RWED,RWED,RE,)"}},
        {"several versions of a file: the newest is the item, in whatever order they come",
         {"README.TXT;3   4/6   3-MAR-2025 08:00  (RWED,RWED,RE,)",
          "README.TXT;2   3/6   2-MAR-2025 08:00  (RWED,RWED,RE,)",
          "OTHER.TXT;1    1/3   1-MAR-2025 08:00  (RWED,RWED,RE,)",
          "OTHER.TXT;7    2/3   4-MAR-2025 08:00  (RWED,RWED,RE,)"},
         {"file [README.TXT] size=2048~ 2025-03-03 08:00 local perm=(RWED,RWED,RE,)",
          "file [OTHER.TXT] size=1024~ 2025-03-04 08:00 local perm=(RWED,RWED,RE,)"}},
        {"bytes before blocks, no owner, neither owner nor protection, hundredths of a second",
         {"DATA.BIN;1   4500/9   3-MAR-2025 08:00  (RWED,RWED,RE,)", "NOTES.TXT;1  2  3-MAR-2025 08:00",
          "EMPTY.TXT;1  0/0  3-MAR-2025 08:00:01.25  [GROUP,USER]"},
         {"file [DATA.BIN] size=4500 2025-03-03 08:00 local perm=(RWED,RWED,RE,)",
          "file [NOTES.TXT] size=1024~ 2025-03-03 08:00 local", "file [EMPTY.TXT] size=0 2025-03-03 08:00:01 local"}},
        {"not VMS lines: no version, a bad month, stray text after the date, a name alone at the end",
         {"README.TXT   4/6   3-MAR-2025 08:00", "README.TXT;1   4/6   3-XYZ-2025 08:00",
          "README.TXT;1   4/6   3-MAR-2025 08:00  owner", "LAST.TXT;1"},
         {},
         {"README.TXT   4/6   3-MAR-2025 08:00", "README.TXT;1   4/6   3-XYZ-2025 08:00",
          "README.TXT;1   4/6   3-MAR-2025 08:00  owner", "LAST.TXT;1"}},
    };
    Check(cases, false, lfVms);
}

// A bad value and a bad line are treated differently. "size=x" or "modify=2025" leaves that field
// empty and keeps the item, whereas a line without the shape of facts, space and name gives no
// item and is skipped.
TEST(FtpListing, MlsdLines) {
    // Modes are turned into letters digit by digit: 0640 gives rw-, r-- and ---. The mode 0898 has
    // digits that are not octal and 012345 has too many, so both leave the permissions empty. The
    // fact "sizd" does not fill the size, hence "none" for folders.
    const std::vector<Case> cases = {
        {"pure-ftpd: the folder itself and its parent are not items of it",
         {"type=cdir;sizd=4096;modify=20250310110000;UNIX.mode=0755;UNIX.uid=1000;UNIX.gid=1000;unique=803g2; .",
          "type=pdir;sizd=4096;modify=20250301080000;UNIX.mode=0755;UNIX.uid=1000;UNIX.gid=1000;unique=803g1; ..",
          "type=file;size=12;modify=20250310115900;UNIX.mode=0644;UNIX.uid=1000;UNIX.gid=1000;unique=803g3;perm=adfrw; "
          ".htaccess",
          "type=dir;sizd=4096;modify=20250310115800;UNIX.mode=0755;unique=803g4;perm=flcdmpe; css"},
         {"file [.htaccess] size=12 2025-03-10 11:59:00 UTC perm=adfrw unique=803g3",
          "folder [css] size=none 2025-03-10 11:58:00 UTC perm=flcdmpe unique=803g4"}},
        {"facts in capitals and unknown facts; a fraction of a second",
         {"Type=dir;Modify=20240101000000.123;Perm=flcdmpe; My Folder",
          "x.custom=abc;TYPE=FILE;SIZE=7;media-type=text/plain;charset=UTF-8; f.txt"},
         {"folder [My Folder] size=none 2024-01-01 00:00:00.123 UTC perm=flcdmpe", "file [f.txt] size=7 time=none"}},
        {"the name is everything after the first space: semicolons, spaces, leading spaces",
         {"type=file;size=5; a;b c.txt", "type=file;size=1;  leading", "type=file;size=2; trailing "},
         {"file [a;b c.txt] size=5 time=none", "file [ leading] size=1 time=none",
          "file [trailing ] size=2 time=none"}},
        {"ProFTPD links, a device, no type at all, a time that is no time",
         {"modify=20240101000000;perm=adfr;size=9;type=OS.unix=slink:/var/www;unique=1U2; www",
          "type=OS.unix=symlink;size=9; lnk", "type=OS.unix=chr-1/3; devnull", "size=3; mystery",
          "type=file;modify=2025;size=x; badtime"},
         {"link [www] -> [/var/www] size=9 2024-01-01 00:00:00 UTC perm=adfr unique=1U2",
          "link [lnk] -> [] size=9 time=none", "other [devnull] size=none time=none",
          "other [mystery] size=3 time=none", "file [badtime] size=none time=none"}},
        {"pure-ftpd's links (no target), a symlink with its target, in any letter case",
         {"type=OS.unix=slink:;size=6;modify=20270102233530;UNIX.mode=0777;unique=fe00ga73fe0; www",
          "type=OS.UNIX=symlink:public/a.txt; a-link", "type=os.unix=SLINK:/; root"},
         {"link [www] -> [] size=6 2027-01-02 23:35:30 UTC perm=rwxrwxrwx unique=fe00ga73fe0",
          "link [a-link] -> [public/a.txt] size=none time=none", "link [root] -> [/] size=none time=none"}},
        // Without a perm fact the Unix mode stands for the permissions, as "ls -l" writes it;
        // a mode that is no octal mode is left out.
        {"the Unix mode where no perm fact is given",
         {"type=file;UNIX.mode=0640; conf", "type=file;unix.MODE=755; script", "type=file;UNIX.mode=0898; bad",
          "type=file;UNIX.mode=012345; long", "type=file;UNIX.mode=0644;perm=r; both"},
         {"file [conf] size=none time=none perm=rw-r-----", "file [script] size=none time=none perm=rwxr-xr-x",
          "file [bad] size=none time=none", "file [long] size=none time=none",
          "file [both] size=none time=none perm=r"}},
        // Digits of a fraction beyond the milliseconds are dropped, however many; a time with
        // anything else is none.
        {"fractions of a second of any length; times that are no times",
         {"type=file;modify=20240101000000.12345678901234567890; twenty", "type=file;modify=20240101000000.9; one",
          "type=file;modify=20240229235959.99999999999999999999999999999999999999; many",
          "type=file;modify=20240101000000.; dot", "type=file;modify=20240101000000.12a; letter",
          "type=file;modify=2024010100000099999999999999999999; nodot",
          "type=file;modify=20241301000000; month13", "type=file;modify=-2024010100000; sign"},
         {"file [twenty] size=none 2024-01-01 00:00:00.123 UTC", "file [one] size=none 2024-01-01 00:00:00.900 UTC",
          "file [many] size=none 2024-02-29 23:59:59.999 UTC", "file [dot] size=none time=none",
          "file [letter] size=none time=none", "file [nodot] size=none time=none",
          "file [month13] size=none time=none", "file [sign] size=none time=none"}},
        {"not MLSD lines: no space, a fact without '=', nothing after the space",
         {"type=file;size=1;nospace", "no facts here", "type=file;size=1; "},
         {},
         {"type=file;size=1;nospace", "no facts here", "type=file;size=1; "}},
    };
    // The entries of type cdir and pdir appear in neither the items nor the skipped lines; the
    // next test looks at where they go.
    Check(cases, true, lfMlsd);
}

// The folder listed and its parent are no items, but their entries are kept: their unique
// facts tell which other names stand for the same folders. Each parse starts afresh.
TEST(FtpListing, MlsdKeepsTheListedFolderAndItsParentApart) {
    TIdFtpListParser parser;
    // The type fact decides, not the name or the position: the listed folder comes last, is called
    // "/httpdocs" instead of ".", and has its type after another fact. "PDir" checks that letter
    // case does not matter.
    const auto items = parser.ParseMlsd({"type=file;size=1; a", "Type=PDir;unique=803g1; ..",
                                         "unique=803g2;type=cdir;modify=20250310110000; /httpdocs"});
    // This must stop the test on failure, since the next line reads the first item.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(Describe(items[0]), "file [a] size=1 time=none");
    ASSERT_TRUE(parser.ListedFolder());
    EXPECT_EQ(Describe(*parser.ListedFolder()), "folder [/httpdocs] size=none 2025-03-10 11:00:00 UTC unique=803g2");
    ASSERT_TRUE(parser.ParentFolder());
    EXPECT_EQ(Describe(*parser.ParentFolder()), "folder [..] size=none time=none unique=803g1");

    // A listing with neither entry must clear both folders; otherwise the unique facts of an
    // earlier folder would be taken for those of this one.
    EXPECT_EQ(parser.ParseMlsd({"type=dir;unique=9; sub"}).size(), 1u);
    EXPECT_FALSE(parser.ListedFolder());
    EXPECT_FALSE(parser.ParentFolder());
    // The listed folder is filled again so that the check after ParseList proves that this method
    // clears it too, even though its line is named ".".
    parser.ParseMlsd({"type=cdir;unique=7; ."});
    ASSERT_TRUE(parser.ListedFolder());
    parser.ParseList({"drwxr-xr-x 2 u g 4096 Mar  1  2024 ."});
    EXPECT_FALSE(parser.ListedFolder());
}

// ParseList tries its own formats first and offers the event what is left. The Unix line is read
// and the blank line is passed over, so neither reaches the event. The MLSD line does, because
// ParseList does not read that format.
TEST(FtpListing, LinesNoFormatReadsGoToTheEventOrAreSkipped) {
    // A server's own format "name|size"; the event lists what it reads and declines the rest.
    const std::vector<std::string> lines = {"-rw-r--r-- 1 u g 3 Mar  1  2024 unix.txt", "custom.bin|77",
                                            "neither this", "", "type=file;size=1; mlsd"};
    TIdFtpListParser parser;
    std::vector<std::string> seen;
    // Returning true adds VItem to the result; returning false sends the line to the skipped ones.
    // The item arrives with its format already set to lfCustom, and the handler fills in the rest.
    parser.OnUnknownLine = [&](TIdFtpListParser* ASender, const std::string& ALine, TIdFtpListItem& VItem) {
        EXPECT_EQ(ASender, &parser);
        EXPECT_EQ(VItem.Format, lfCustom);
        seen.push_back(ALine);
        const std::size_t bar = ALine.find('|');
        // Declining comes before any field is set, and it also keeps std::stoll, which throws on
        // text without a number, away from lines in another format.
        if (bar == std::string::npos) return false;
        VItem.Name = ALine.substr(0, bar);
        VItem.Size = std::stoll(ALine.substr(bar + 1));
        return true;
    };
    const auto items = parser.ParseList(lines);
    ASSERT_EQ(items.size(), 2u);
    // The handler sets neither kind nor time, so this also fixes what an untouched item holds: a
    // file, with an exact size and no time.
    EXPECT_EQ(Describe(items[1]), "file [custom.bin] size=77 time=none");
    EXPECT_EQ(items[1].Format, lfCustom);
    EXPECT_EQ(seen, (std::vector<std::string>{"custom.bin|77", "neither this", "type=file;size=1; mlsd"}));
    // The accepted line is missing here though the event saw it: a line counts as skipped only
    // after the event has declined it.
    EXPECT_EQ(parser.SkippedLines(), (std::vector<std::string>{"neither this", "type=file;size=1; mlsd"}));

    // Unassigned: every such line is skipped and kept, and each parse starts a new count.
    parser.OnUnknownLine = nullptr;
    // Without the event "custom.bin|77" is lost too, which leaves the Unix file as the one item
    // and three skipped lines.
    EXPECT_EQ(parser.ParseList(lines).size(), 1u);
    EXPECT_EQ(parser.SkippedLines().size(), 3u);
    // The same lines read as MLSD swap roles: the last line is now the item, and the Unix line
    // joins the skipped ones. The blank line is again not counted.
    EXPECT_EQ(parser.ParseMlsd(lines).size(), 1u);
    EXPECT_EQ(parser.SkippedLines().size(), 3u);  // "neither this" has no '=' in its facts
    // A total is neither an item nor skipped, so the empty list after it also shows that the three
    // lines of the parse before are gone.
    EXPECT_TRUE(parser.ParseList({"total 0"}).empty());
    EXPECT_TRUE(parser.SkippedLines().empty());
}

// SetCurrentTime is left out on purpose, so the expected years have to be worked out from the same
// system clock that the parser falls back on.
TEST(FtpListing, WithoutASetTimeAYearlessDateIsPlacedByTheSystemClock) {
    TIdFtpListParser parser;
    const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    const std::int64_t nowMs = now.time_since_epoch().count();
    // Months count from 1 and the array from 0, hence the Month - 1 below.
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Today's date two days ago and the day after tomorrow: this year's and last year's.
    for (const int days : {-2, 2}) {
        // A day is 86400000 milliseconds. Seen in UTC, 10:00 on the later day is 34 to 58 hours
        // ahead, clear of the one-day allowance at whatever hour the test runs.
        const TIdFtpTime day = TIdFtpTime::FromUnixMs(nowMs + days * 86400000LL);
        const std::string line = std::string("-rw-r--r-- 1 u g 1 ") + months[day.Month - 1] + " " +
                                 std::to_string(day.Day) + " 10:00 x";
        const auto items = parser.ParseList({line});
        ASSERT_EQ(items.size(), 1u) << line;
        ASSERT_TRUE(items[0].ModTime);
        // A 29 February does not exist in the year before, so the expected year goes back to the
        // previous leap year: 2028 gives 2024.
        const int lastYear = day.Month == 2 && day.Day == 29 ? day.Year - 4 : day.Year - 1;
        // day.Year already belongs to the shifted date, so the turn of the year needs no special
        // case: on 1 January, two days ago is 30 December of the old year, and that is the year
        // expected.
        EXPECT_EQ(items[0].ModTime->Year, days < 0 ? day.Year : lastYear) << line;
    }
}

}  // namespace
}  // namespace morva::test
