// Secrets and trust through the window: no password (the account's or the proxy's) in the
// log, the status bar, a box or a file the program writes, also through failures; a
// configuration file with the password that others may read is refused; data connections
// go only to and come only from the server of the control connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/window_fixture.h"
#include "app/window_peer.h"
#include "fixtures/loopback.h"
#include "ftp/ftp_client.h"

namespace morva::test {
namespace {

namespace fs = std::filesystem;

const std::string AccountPassword = "Qz7-conta-91xK";
const std::string ProxyPassword = "Wv4-proxy-38mJ";
const char* const TargetHost = "ftp.destino.example";

// A temporary directory, removed with everything in it.
class TTempDir {
public:
    TTempDir() {
        char dir[] = "/tmp/morva-secrets-XXXXXX";
        if (!mkdtemp(dir)) throw std::runtime_error("mkdtemp failed");
        FPath = dir;
    }
    ~TTempDir() {
        std::error_code error;
        fs::remove_all(FPath, error);
    }
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;
    const fs::path& Path() const { return FPath; }

private:
    fs::path FPath;
};

// Sends the process's standard error, where the program and Qt write their messages, to a
// file while it lives.
class TErrorCapture {
public:
    explicit TErrorCapture(const fs::path& AFile) {
        std::fflush(stderr);
        FErr = dup(2);
        FILE* file = std::fopen(AFile.c_str(), "w");
        if (!file) throw std::runtime_error("cannot open " + AFile.string());
        dup2(fileno(file), 2);
        std::fclose(file);
    }
    ~TErrorCapture() {
        std::fflush(stderr);
        dup2(FErr, 2);
        close(FErr);
    }
    TErrorCapture(const TErrorCapture&) = delete;
    TErrorCapture& operator=(const TErrorCapture&) = delete;

private:
    int FErr = -1;
};

// The regular files under ARoot changed since ASince that hold one of the texts, apart
// from AExcept. Other programs add and remove files meanwhile: a folder that cannot be
// read, or is gone, is passed over.
void CollectFilesHolding(const fs::path& ARoot, const std::vector<std::string>& ATexts, fs::file_time_type ASince,
                         const fs::path& AExcept, std::vector<std::string>& AFound) {
    std::error_code error;
    for (fs::directory_iterator it(ARoot, fs::directory_options::skip_permission_denied, error), end;
         !error && it != end; it.increment(error)) {
        std::error_code statError;
        if (it->is_directory(statError) && !it->is_symlink(statError)) {
            CollectFilesHolding(it->path(), ATexts, ASince, AExcept, AFound);
            continue;
        }
        if (!it->is_regular_file(statError) || it->path() == AExcept) continue;
        if (it->last_write_time(statError) < ASince || statError) continue;
        if (it->file_size(statError) > (64u << 20) || statError) continue;
        const std::string content = FileContent(it->path().string());
        for (const std::string& text : ATexts) {
            if (content.find(text) != std::string::npos) {
                AFound.push_back(it->path().string());
                break;
            }
        }
    }
}

std::vector<std::string> FilesHolding(const fs::path& ARoot, const std::vector<std::string>& ATexts,
                                      fs::file_time_type ASince, const fs::path& AExcept = {}) {
    std::vector<std::string> found;
    CollectFilesHolding(ARoot, ATexts, ASince, AExcept, found);
    return found;
}

// The account's password from a private configuration file, the proxy's typed into the
// window; a session through a user-site proxy with an upload that works, a refused one, a
// data connection reset, a control connection lost and the reconnection, and then a run
// whose login is refused. Neither password is ever shown or written anywhere.
TEST(WindowSecrets, NoPasswordIsShownOrWritten) {
    const auto start = fs::file_time_type::clock::now() - std::chrono::seconds(1);
    TTempDir home;
    const fs::path config = home.Path() / "config" / "morva-ftp" / "morva-ftp.conf";
    fs::create_directories(config.parent_path());
    std::ofstream(config) << "[server]\nhost=" << TargetHost << "\nuser=morvauser\npassword=" << AccountPassword
                          << "\n[proxy]\ntype=user-site\n";
    fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write);
    const std::vector<std::string> login = {"USER proxyuser", "PASS " + ProxyPassword,
                                            std::string("USER morvauser@") + TargetHost, "PASS " + AccountPassword};
    // Larger than what the sockets hold: the reset comes while the file is still being sent.
    const std::string content = Payload(24 << 20, 11);
    TLocalFile file("s.bin", content);

    Steps script = Session(login);
    auto upload = [](Steps AThen) {
        return Join({Peer::Expect("PASV"), Peer::PasvReply(), Peer::Expect("STOR s.bin")}, AThen);
    };
    const Steps whole = upload({Peer::AcceptData(), Peer::Reply("150 Go ahead"), Peer::ReadData(),
                                Peer::Reply("226 Transfer complete."), Peer::Expect("SIZE s.bin"),
                                Peer::Reply("213 " + std::to_string(content.size()))});
    script = Join(script, whole);
    script = Join(script, upload({Peer::Reply("550 Permission denied.")}));
    script = Join(script, upload({Peer::AcceptData(), Peer::Reply("150 Go ahead"), Peer::ReadData(20000),
                                  Peer::ResetData(), Peer::Reply("426 Transfer aborted.")}));
    // The reset upload is recorded for resuming: the next uploads of the file first ask its
    // size; the server has none, so the last one is sent whole.
    script = Join(script, {Peer::Expect("SIZE s.bin"), Peer::CloseControl(), Peer::AcceptControl()});
    script = Join(script, Join(Session(login), {Peer::Expect("SIZE s.bin"), Peer::Reply("550 No such file")}));
    script = Join(script, whole);

    // The program's places under the temporary home; the account from the file alone.
    const std::map<std::string, std::optional<std::string>> privateHome = {
        {"HOME", home.Path().string()},
        {"XDG_CONFIG_HOME", (home.Path() / "config").string()},
        {"XDG_CACHE_HOME", (home.Path() / "cache").string()},
        {"XDG_DATA_HOME", (home.Path() / "data").string()},
        {"XDG_STATE_HOME", (home.Path() / "state").string()},
        {"TMPDIR", home.Path().string()},
        {"MORVA_FTP_CONFIG", std::nullopt},
        {"MORVA_FTP_HOST", std::nullopt},
        {"MORVA_FTP_PORT", std::nullopt},
        {"MORVA_FTP_USER", std::nullopt},
        {"MORVA_FTP_PASSWORD", std::nullopt},
        {"MORVA_FTP_REMOTE_DIR", std::nullopt},
        {"MORVA_FTP_PROXY_TYPE", std::nullopt},
        {"MORVA_FTP_VERIFY", std::nullopt},
        {"MORVA_FTP_RESUME", std::nullopt}};
    std::vector<std::string> shown;
    {
        TErrorCapture errors(home.Path() / "errors.txt");
        Peer peer(script);
        TEnvironmentOverride environment(privateHome);
        TWindowRun run;
        // Every status-bar text, as it is when each log entry comes.
        QObject::connect(run.Window->DebugListBox->model(), &QAbstractItemModel::rowsInserted, run.Window.get(),
                         [&] { shown.push_back(run.Window->StatusBar1->PanelText(1).toStdString()); });
        // A script that goes wrong fails the test instead of leaving the window waiting.
        run.Window->IdFTPMorva->SetReadTimeout(20000);
        run.Window->ChkBxConexaoPassiva->setChecked(true);
        run.Window->ChkBxProxy->setChecked(true);
        run.Window->EdtServProxy->setText("127.0.0.1");
        run.Window->EdtPorta->setText(QString::number(peer.Port()));
        run.Window->EdtUserName->setText("proxyuser");
        run.Window->EdtSenha->setText(QString::fromStdString(ProxyPassword));
        shown.push_back(run.Window->EdtSenha->displayText().toStdString());
        for (int i = 0; i < 5; ++i) {
            run.Upload(file.Path());
            shown.push_back(run.Window->StatusBar1->PanelText(1).toStdString());
        }
        EXPECT_EQ(run.Boxes.size(), 5u);
        EXPECT_EQ(run.Boxes.front(), SuccessBox);
        EXPECT_EQ(run.Boxes.back(), SuccessBox);
        EXPECT_EQ(peer.ControlConnections(), 2);
        ExpectScriptDone(peer);
        for (const std::string& entry : run.LogEntries()) shown.push_back(entry);
        for (const std::string& box : run.Boxes) shown.push_back(box);
    }
    {
        TErrorCapture errors(home.Path() / "errors-refused.txt");
        Peer peer(Join({Peer::Reply("220 ready")},
                       {Peer::Expect("USER proxyuser"), Peer::Reply("331 Password required"),
                        Peer::Expect("PASS " + ProxyPassword), Peer::Reply("230 Proxy ok"),
                        Peer::Expect("USER morvauser@"), Peer::Reply("331 Password required"),
                        Peer::Expect("PASS " + AccountPassword), Peer::Reply("530 Login incorrect.")}));
        TEnvironmentOverride environment(privateHome);
        TWindowRun run;
        run.Window->ChkBxProxy->setChecked(true);
        run.Window->EdtServProxy->setText("127.0.0.1");
        run.Window->EdtPorta->setText(QString::number(peer.Port()));
        run.Window->EdtUserName->setText("proxyuser");
        run.Window->EdtSenha->setText(QString::fromStdString(ProxyPassword));
        run.Upload(file.Path());
        EXPECT_EQ(run.Boxes, std::vector<std::string>{ConnectionFailedBox});
        EXPECT_TRUE(peer.WaitDone(10000));
        for (const std::string& entry : run.LogEntries()) shown.push_back(entry);
        shown.push_back(run.Window->StatusBar1->PanelText(1).toStdString());
    }
    ASSERT_GT(shown.size(), 50u);
    for (const std::string& text : shown) {
        EXPECT_EQ(text.find(AccountPassword), std::string::npos) << text;
        EXPECT_EQ(text.find(ProxyPassword), std::string::npos) << text;
    }
    // The captured errors hold what the program printed; the configuration file is the one
    // place that holds the password. A file of the test's own with the proxy password shows
    // that the search finds what is there.
    EXPECT_TRUE(fs::exists(home.Path() / "errors.txt"));
    const fs::path planted = home.Path() / "planted.txt";
    std::ofstream(planted) << "proxy " << ProxyPassword << "\n";
    const std::vector<std::string> expected = {planted.string()};
    EXPECT_EQ(FilesHolding(home.Path(), {AccountPassword, ProxyPassword}, start, config), expected);
    EXPECT_EQ(FilesHolding("/tmp", {AccountPassword, ProxyPassword}, start, config), expected);
}

// A configuration file with the password that the group or others may read is refused
// before any connection, with a box that names the file and the fix; once it is private
// the next click connects and uploads.
TEST(WindowSecrets, AConfigurationFileReadableByOthersIsRefused) {
    for (const mode_t mode : {0644, 0640, 0604, 0660}) {
        SCOPED_TRACE(mode);
        TTempDir dir;
        const fs::path config = dir.Path() / "morva-ftp.conf";
        const std::string content = Payload(5000, 12);
        TLocalFile file("c.bin", content);
        Peer peer(Join(Session(), {Peer::Expect("PASV"), Peer::PasvReply(), Peer::Expect("STOR c.bin"),
                                   Peer::AcceptData(), Peer::Reply("150 Go ahead"), Peer::ReadData(),
                                   Peer::Reply("226 Transfer complete."), Peer::Expect("SIZE c.bin"),
                                   Peer::Reply("213 5000")}));
        std::ofstream(config) << "[server]\nhost=127.0.0.1\nport=" << peer.Port()
                              << "\nuser=morvauser\npassword=secret\n";
        ASSERT_EQ(chmod(config.c_str(), mode), 0);
        auto account = Account("127.0.0.1", peer.Port(), std::nullopt);
        for (const char* name : {"MORVA_FTP_HOST", "MORVA_FTP_PORT", "MORVA_FTP_USER", "MORVA_FTP_PASSWORD"})
            account[name] = std::nullopt;
        account["MORVA_FTP_CONFIG"] = config.string();
        TEnvironmentOverride environment(account);
        TWindowRun run;
        run.Window->ChkBxConexaoPassiva->setChecked(true);
        run.Upload(file.Path());
        EXPECT_EQ(run.Boxes, std::vector<std::string>{"MORVA FTP: O arquivo de configuração " + config.string() +
                                                      " contém a senha do FTP e pode ser lido por outros usuários.\n"
                                                      "Proteja-o com:\n\n    chmod 600 " + config.string()});
        EXPECT_EQ(run.Icons, std::vector<TMessageBoxIcon>{mbError});
        EXPECT_EQ(peer.ControlConnections(), 0);
        EXPECT_TRUE(run.DialogTitles.empty());
        EXPECT_FALSE(run.Application.Terminated());

        ASSERT_EQ(chmod(config.c_str(), 0600), 0);
        run.Upload(file.Path());
        EXPECT_EQ(run.Boxes.back(), SuccessBox);
        ExpectScriptDone(peer);
        EXPECT_TRUE(peer.DataReceived() == content);
    }
}

// A listening socket on 127.0.0.2 at a given port: a connection there would reach a host
// other than the server.
class TDecoy {
public:
    explicit TDecoy(int APort) {
        FFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(0x7f000002);
        address.sin_port = htons(static_cast<std::uint16_t>(APort));
        const int on = 1;
        setsockopt(FFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bind(FFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(FFd, 4) != 0)
            throw std::runtime_error("decoy listener on 127.0.0.2 failed");
    }
    ~TDecoy() { close(FFd); }
    TDecoy(const TDecoy&) = delete;
    TDecoy& operator=(const TDecoy&) = delete;
    bool Reached() const {
        pollfd entry{FFd, POLLIN, 0};
        return poll(&entry, 1, 0) > 0;
    }

private:
    int FFd = -1;
};

// A PASV reply that names another host sends the data to the server all the same; in
// active mode a connection from another host is closed unread and the server's own gets
// the file.
TEST(WindowSecrets, DataConnectionsGoOnlyToAndFromTheServer) {
    const std::string content = Payload(200000, 13);
    TLocalFile file("d.bin", content);
    const Steps finish = {Peer::Reply("226 Transfer complete."), Peer::Expect("SIZE d.bin"),
                          Peer::Reply("213 " + std::to_string(content.size()))};
    for (const char* foreign : {"127,0,0,2", "192,0,2,1", "10,0,0,7"}) {
        SCOPED_TRACE(foreign);
        TLoopbackListener data;
        TDecoy decoy(data.Port());
        int fd = -1;
        std::string received;
        Peer peer(Join(Session(),
                       Join({Peer::Expect("PASV"),
                             Peer::Reply(std::string("227 Entering Passive Mode (") + foreign + "," +
                                         std::to_string(data.Port() / 256) + "," + std::to_string(data.Port() % 256) +
                                         ")"),
                             Peer::Expect("STOR d.bin"), Peer::Do([&] {
                                 fd = data.Accept(5000);
                                 if (fd < 0) throw std::runtime_error("no data connection at the server");
                             }),
                             Peer::Reply("150 Go ahead"), Peer::Do([&] {
                                 received = ReadAll(fd, 5000);
                                 CloseFd(fd);
                             })},
                            finish)));
        TEnvironmentOverride environment(Account("127.0.0.1", peer.Port(), std::nullopt));
        TWindowRun run;
        run.Window->ChkBxConexaoPassiva->setChecked(true);
        run.Upload(file.Path());
        EXPECT_EQ(run.Boxes, std::vector<std::string>{SuccessBox});
        ExpectScriptDone(peer);
        EXPECT_TRUE(received == content);
        EXPECT_FALSE(decoy.Reached()) << "the data went to the host the reply named";
    }
    {
        SCOPED_TRACE("active");
        Peer* self = nullptr;
        std::string strangerGot = "not run";
        Peer peer(Join(Session(), Join({Peer::Expect("PORT "), Peer::Reply("200 PORT ok"), Peer::Expect("STOR d.bin"),
                                        Peer::Reply("150 Go ahead"),
                                        Peer::Do([&] { strangerGot = StrangerReadsFromPort(self->Commands()); }),
                                        Peer::ConnectData(), Peer::ReadData()},
                                       finish)));
        self = &peer;
        TEnvironmentOverride environment(Account("127.0.0.1", peer.Port(), std::nullopt));
        TWindowRun run;
        run.Upload(file.Path());
        EXPECT_EQ(run.Boxes, std::vector<std::string>{SuccessBox});
        ExpectScriptDone(peer);
        EXPECT_EQ(strangerGot, "");
        EXPECT_TRUE(peer.DataReceived() == content);
    }
}

}  // namespace
}  // namespace morva::test
