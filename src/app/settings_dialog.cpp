/*
 * Shows a form for the server's settings, filled from the configuration file, and tries or stores
 * what the user typed. Testing and saving both pass through Validate() and then
 * FieldConfiguration(), which joins the fields with the passwords kept in the file or the keyring.
 * A test connects with that result without writing the configuration file, though a certificate
 * trusted for good during it is remembered in FTrustedFingerprint for a later save. Saving writes
 * typed secrets to the keyring first, when there is one, and the file last, in one call. An empty
 * password field stands for "leave the stored one", so stored passwords are not loaded into the
 * form.
 */
#include "app/settings_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <exception>
#include <map>
#include <memory>
#include <vector>

#include "app/certificate_dialog.h"
#include "app/host_key_dialog.h"
#include "app/configuration_writer.h"
#include "app/keyring.h"
#include "app/qt_text.h"
#include "ftp/ftp_client.h"
#include "net/observe/anti_freeze.h"
#include "sftp/sftp_client.h"
#include "transfer/configured_session.h"
#include "transfer/ftp_session.h"
#include "transfer/uploader.h"

namespace morva {

namespace {

const char* const DefaultRemoteDir = "/httpdocs";
// The position matters: it is also the row in CbxTls, and FieldConfiguration() casts that row to
// TIdFtpTlsMode. Row 1, "Se disponível", is thus stored as "auto". A mode added or moved here must
// move in the combo box and in the enum as well.
const char* const TlsNames[] = {"off", "auto", "required"};

QLabel* ErrorLabel(const char* AName, QWidget* AParent) {
    auto* label = new QLabel(AParent);
    label->setObjectName(AName);
    // Without this a QLabel guesses the format, and text that looks like markup would be rendered
    // as such.
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet("color: #b00000");
    label->hide();  // shown with a refusal
    return label;
}

// A field with its refusal beside it.
QWidget* WithError(QWidget* AField, QLabel* AError, QWidget* AParent) {
    auto* row = new QWidget(AParent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    // A field of limited width (the port) stays at the left, its refusal beside it.
    const bool narrow = AField->maximumWidth() < QWIDGETSIZE_MAX;
    // The port field, limited to 80 pixels, gets stretch 0 and the space added after the label
    // fills the row. A field such as EdtHost has no maximum and takes stretch 1, so it widens with
    // the dialog.
    layout->addWidget(AField, narrow ? 0 : 1);
    layout->addWidget(AError);
    if (narrow) layout->addStretch(1);
    return row;
}

QLineEdit* Edit(const char* AName, const std::string& AText, QWidget* AParent) {
    auto* edit = new QLineEdit(QtText(AText), AParent);
    edit->setObjectName(AName);
    edit->setMinimumWidth(220);
    return edit;
}

}  // namespace

// The steps depend on their order: the keyring is probed first, because texts, visible rows and
// enabled fields follow from it. The widgets are then created and filled, then laid out, and the
// signals are connected last.
TSettingsDialog::TSettingsDialog(const TEnvironment& AEnvironment, QWidget* AParent)
    : QDialog(AParent), FEnvironment(AEnvironment), FPath(ConfigurationFilePath(AEnvironment)) {
    setObjectName("SettingsDialog");
    setWindowTitle(QString::fromUtf8("Configurar servidor"));
    FKeyringAvailable = TKeyring::Available();
    auto value = [this](const char* AKey) { return ConfigurationFileValue(FPath, AKey); };

    CbxProtocol = new QComboBox(this);
    CbxProtocol->setObjectName("CbxProtocol");
    CbxProtocol->addItems({"FTP", "SFTP"});
    // Any stored value other than exactly "sftp" shows FTP. The choice also decides the port shown
    // when the file has none: 22 for SFTP, 21 for FTP.
    const bool sftp = value("server/protocol") == "sftp";
    CbxProtocol->setCurrentIndex(sftp ? 1 : 0);
    EdtHost = Edit("EdtHost", value("server/host"), this);
    const std::string port = value("server/port");
    EdtPort = Edit("EdtPort", port.empty() ? (sftp ? "22" : "21") : port, this);
    // Lowers the 220 that Edit() sets, which would contradict the maximum of 80 below.
    EdtPort->setMinimumWidth(60);
    // Has to be set before the field reaches WithError(), which reads the maximum width to
    // recognise a narrow field.
    EdtPort->setMaximumWidth(80);
    EdtUser = Edit("EdtUser", value("server/user"), this);
    // Starts empty even when a password is stored. FieldConfiguration() then looks the stored one
    // up, and Save() takes an empty field as no change, unless the user chooses to be asked at
    // each start.
    EdtPassword = Edit("EdtPassword", std::string(), this);
    EdtPassword->setEchoMode(QLineEdit::Password);
    if (!EdtHost->text().isEmpty())
        EdtPassword->setPlaceholderText(QString::fromUtf8("em branco: mantém a senha guardada"));
    const std::string dir = value("server/remote_dir");
    EdtRemoteDir = Edit("EdtRemoteDir", dir.empty() ? DefaultRemoteDir : dir, this);
    EdtKeyFile = Edit("EdtKeyFile", value("sftp/key_file"), this);
    EdtKeyFile->setPlaceholderText(QString::fromUtf8("opcional, como ~/.ssh/id_ed25519"));
    EdtKeyPassphrase = Edit("EdtKeyPassphrase", std::string(), this);
    EdtKeyPassphrase->setEchoMode(QLineEdit::Password);
    EdtKeyPassphrase->setPlaceholderText(QString::fromUtf8(
        FKeyringAvailable ? "se a chave tiver senha; em branco: mantém a guardada" : "perguntada ao conectar"));
    ChkPassive = new QCheckBox(QString::fromUtf8("Conexão passiva"), this);
    ChkPassive->setObjectName("ChkPassive");
    ChkPassive->setChecked(value("server/passive") == "true");
    CbxTls = new QComboBox(this);
    CbxTls->setObjectName("CbxTls");
    CbxTls->addItems({QString::fromUtf8("Desligado"), QString::fromUtf8("Se disponível"), QString::fromUtf8("Obrigatório")});
    // When the stored value matches none of the names, the box stays on row 0, which it selected
    // when the items were added.
    for (int i = 0; i < 3; ++i)
        if (value("server/tls") == TlsNames[i]) CbxTls->setCurrentIndex(i);
    LblHostError = ErrorLabel("LblHostError", this);
    LblHostError->setWordWrap(true);  // what to write instead of an unusable server is long
    LblPortError = ErrorLabel("LblPortError", this);
    LblUserError = ErrorLabel("LblUserError", this);
    EdtSocks = Edit("EdtSocks", value("proxy/socks"), this);
    EdtSocks->setPlaceholderText("socks5://usuario@proxy:1080");
    EdtSocksPassword = Edit("EdtSocksPassword", std::string(), this);
    EdtSocksPassword->setEchoMode(QLineEdit::Password);
    if (!EdtSocks->text().isEmpty())
        EdtSocksPassword->setPlaceholderText(QString::fromUtf8("em branco: mantém a senha guardada"));
    LblSocksError = ErrorLabel("LblSocksError", this);

    LblPassword = new QLabel(this);
    LblPassword->setObjectName("LblPassword");
    LblPassword->setWordWrap(true);
    LblPassword->setTextFormat(Qt::PlainText);
    RbPasswordInFile = new QRadioButton(QString::fromUtf8("Guardar a senha no arquivo de configuração (só você pode lê-lo)"), this);
    RbPasswordInFile->setObjectName("RbPasswordInFile");
    RbAskPassword = new QRadioButton(QString::fromUtf8("Perguntar a senha a cada início (fica só na memória)"), this);
    RbAskPassword->setObjectName("RbAskPassword");
    // One pair of buttons governs both passwords, the server's and the proxy's. Finding either in
    // the file preselects "in the file", since saving with the other button checked removes both
    // from it.
    const bool passwordInFile =
        ConfigurationFileHas(FPath, "server/password") || ConfigurationFileHas(FPath, "proxy/socks_password");
    (passwordInFile ? RbPasswordInFile : RbAskPassword)->setChecked(true);
    ShowPasswordPlace();

    BtnTest = new QPushButton(QString::fromUtf8("Testar conexão"), this);
    BtnTest->setObjectName("BtnTest");
    // Push buttons in a QDialog are auto-default unless told otherwise, so with the focus here
    // Enter would start a test instead of saving.
    BtnTest->setAutoDefault(false);
    LblTestResult = new QLabel(this);
    LblTestResult->setObjectName("LblTestResult");
    LblTestResult->setWordWrap(true);
    LblTestResult->setTextFormat(Qt::PlainText);
    LblTestResult->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Room for three lines is kept from the start, so that a result of that length does not push
    // the buttons down.
    LblTestResult->setMinimumHeight(LblTestResult->fontMetrics().lineSpacing() * 3);
    LblTestResult->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    BtnSave = new QPushButton(QString::fromUtf8("Salvar"), this);
    BtnSave->setObjectName("BtnSave");
    BtnSave->setDefault(true);
    BtnCancel = new QPushButton(QString::fromUtf8("Cancelar"), this);
    BtnCancel->setObjectName("BtnCancel");
    BtnCancel->setAutoDefault(false);

    auto* form = new QFormLayout;
    form->addRow(QString::fromUtf8("Protocolo:"), CbxProtocol);
    form->addRow(QString::fromUtf8("Servidor:"), WithError(EdtHost, LblHostError, this));
    form->addRow(QString::fromUtf8("Porta:"), WithError(EdtPort, LblPortError, this));
    form->addRow(QString::fromUtf8("Usuário:"), WithError(EdtUser, LblUserError, this));
    form->addRow(QString::fromUtf8("Senha:"), EdtPassword);
    form->addRow(QString(), LblPassword);
    form->addRow(QString(), RbPasswordInFile);
    form->addRow(QString(), RbAskPassword);
    // The rows must have been added before they can be hidden. With a keyring the buttons keep
    // their checked state unseen, but the saving code does not consult them in that case.
    form->setRowVisible(RbPasswordInFile, !FKeyringAvailable);
    form->setRowVisible(RbAskPassword, !FKeyringAvailable);
    form->addRow(QString::fromUtf8("Pasta remota:"), EdtRemoteDir);
    form->addRow(QString::fromUtf8("Chave SSH (SFTP):"), EdtKeyFile);
    form->addRow(QString::fromUtf8("Senha da chave SSH:"), EdtKeyPassphrase);
    form->addRow(QString::fromUtf8("TLS:"), CbxTls);
    form->addRow(QString(), ChkPassive);
    // The address is long: its refusal goes right under it.
    LblSocksError->setWordWrap(true);
    auto* socks = new QWidget(this);
    auto* socksLayout = new QVBoxLayout(socks);
    socksLayout->setContentsMargins(0, 0, 0, 0);
    socksLayout->addWidget(EdtSocks);
    socksLayout->addWidget(LblSocksError);
    form->addRow(QString::fromUtf8("Proxy SOCKS (opcional):"), socks);
    form->addRow(QString::fromUtf8("Senha do proxy:"), EdtSocksPassword);

    auto* test = new QHBoxLayout;
    test->addWidget(BtnTest, 0, Qt::AlignTop);
    test->addWidget(LblTestResult, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(BtnSave);
    buttons->addWidget(BtnCancel);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addLayout(test);
    layout->addLayout(buttons);
    setMinimumWidth(640);

    // The port follows the protocol while it is the other's default, and only the rows of the
    // protocol chosen can be edited: TLS, the passive mode and the SOCKS proxy are FTP's, the
    // SSH key SFTP's.
    auto protocolRows = [this](int AIndex) {
        // Fields of the other protocol are disabled, not cleared: their text survives switching
        // back and forth, and Validate() and Save() still read it.
        const bool sftp = AIndex == 1;
        for (QWidget* ftpOnly : std::initializer_list<QWidget*>{CbxTls, ChkPassive, EdtSocks, EdtSocksPassword})
            ftpOnly->setEnabled(!sftp);
        EdtKeyFile->setEnabled(sftp);
        // The passphrase can be stored in the keyring only, so without one the field stays
        // disabled even for SFTP.
        EdtKeyPassphrase->setEnabled(sftp && FKeyringAvailable);
    };
    // Sets the initial state by hand, because the signal is not connected yet when the stored
    // protocol is selected.
    protocolRows(CbxProtocol->currentIndex());
    // Connected this late on purpose of order: selecting the stored protocol further up would
    // otherwise run this before EdtPort exists.
    connect(CbxProtocol, &QComboBox::currentIndexChanged, this, [this, protocolRows](int AIndex) {
        // Going to SFTP turns "21" into "22", and going back does the reverse. A port such as 2121
        // is neither default and is left alone.
        if (EdtPort->text().trimmed() == (AIndex == 1 ? "21" : "22")) EdtPort->setText(AIndex == 1 ? "22" : "21");
        protocolRows(AIndex);
    });
    connect(BtnTest, &QPushButton::clicked, this, [this] { TestConnection(); });
    // A failed save leaves the dialog open, with the reason in one of its labels.
    connect(BtnSave, &QPushButton::clicked, this, [this] {
        if (Save()) accept();
    });
    connect(BtnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

// One label serves two uses: by default it tells where passwords are kept, and after a refused
// keyring write the saving code puts the problem there instead. A non-empty AProblem wins over
// both default texts.
void TSettingsDialog::ShowPasswordPlace(const std::string& AProblem) {
    QString text;
    if (!AProblem.empty())
        text = QtText(AProblem);
    else if (FKeyringAvailable)
        text = QString::fromUtf8("A senha fica guardada no chaveiro do sistema, não no arquivo.");
    else
        text = QString::fromUtf8("Não há chaveiro do sistema disponível nesta sessão. Onde guardar a senha?");
    LblPassword->setText(text);
}

// There is no early return: each field is checked on every call, so the user sees all refusals
// together. A field that has become valid gets its old refusal cleared and hidden in the same
// pass.
bool TSettingsDialog::Validate() {
    bool valid = true;
    auto check = [&valid](bool AOk, QLabel* AError, const char* AText) {
        AError->setText(AOk ? QString() : QString::fromUtf8(AText));
        AError->setVisible(!AOk);
        valid = valid && AOk;
    };
    // The server is read as the host setting reads it.
    std::string host;
    int hostPort = 0;
    const THostProblem hostProblem = ParseFtpHost(StdText(EdtHost->text()), host, hostPort);
    // An empty server gets its own message, whatever the parser reported. The result hpSftp is
    // accepted only while SFTP is the protocol chosen; under FTP it is refused with the parser's
    // explanation.
    if (EdtHost->text().trimmed().isEmpty())
        check(false, LblHostError, "Informe o servidor.");
    else
        check(hostProblem == hpValid || (hostProblem == hpSftp && CbxProtocol->currentIndex() == 1), LblHostError,
              FtpHostProblemText(hostProblem).c_str());
    bool number = false;
    // Text that is not wholly a number, such as "21a", leaves the flag false. "0" and "65536" do
    // parse and are stopped by the range instead.
    const int port = EdtPort->text().trimmed().toInt(&number, 10);
    check(number && port >= 1 && port <= 65535, LblPortError, "A porta vai de 1 a 65535.");
    check(!EdtUser->text().trimmed().isEmpty(), LblUserError, "Informe o usuário.");
    // The proxy's address is read as the [proxy] socks setting reads it.
    const std::string socks = StdText(EdtSocks->text().trimmed());
    TFtpConfiguration proxy;
    // An empty address means no proxy and is valid. The parsed result goes into a scratch
    // configuration, used below to decide whether this address takes a password at all.
    const TSocksUrlProblem problem = socks.empty() ? suValid : ParseSocksProxy(socks, proxy);
    if (problem == suPasswordInUrl)
        check(false, LblSocksError, "A senha vai no campo abaixo, não no endereço.");
    else if (problem == suInvalid)
        check(false, LblSocksError, "Use socks5://[usuário@]proxy[:porta].");
    else
        check(EdtSocksPassword->text().isEmpty() || SocksPasswordWanted(proxy, false), LblSocksError,
              "Com senha, use socks5://usuário@proxy[:porta].");
    return valid;
}

// Callers run Validate() first, since the results of parsing the server and the port are not
// checked again here. Besides returning the configuration it may set FKeyringProblem, when the
// keyring refuses to hand over a password.
TFtpConfiguration TSettingsDialog::FieldConfiguration() {
    TFtpConfiguration config;
    config.Protocol = CbxProtocol->currentIndex() == 1 ? ptSftp : ptFtp;
    config.KeyFile = StdText(EdtKeyFile->text().trimmed());
    config.HostKey = NormalizeSshFingerprint(ConfigurationFileValue(FPath, "sftp/host_key"));
    config.UserKnownHosts = UserKnownHostsPath(FEnvironment);
    config.OwnKnownHosts = OwnKnownHostsPath(FEnvironment);
    config.AgentSocket = FEnvironment("SSH_AUTH_SOCK").value_or("");
    // Stays 0 when the server text names no port. With "servidor:2121" and 21 in the port field,
    // the configuration gets 2121.
    int hostPort = 0;
    ParseFtpHost(StdText(EdtHost->text()), config.FtpServerHost, hostPort);
    // A port after the server wins over the port field, as in the file.
    config.Port = hostPort != 0 ? hostPort : EdtPort->text().trimmed().toInt();
    config.FtpUserName = StdText(EdtUser->text().trimmed());
    config.RemoteDir = StdText(EdtRemoteDir->text().trimmed());
    if (config.RemoteDir.empty()) config.RemoteDir = DefaultRemoteDir;
    config.Tls = static_cast<TIdFtpTlsMode>(CbxTls->currentIndex());
    // A certificate the user chose to trust always during a test in this dialog takes precedence
    // over the fingerprint in the file, even before anything is saved.
    config.TlsTrust.Fingerprint = NormalizeTlsFingerprint(
        FTrustedFingerprint.empty() ? ConfigurationFileValue(FPath, "server/fingerprint") : FTrustedFingerprint);
    config.TlsTrust.CAFile = ConfigurationFileValue(FPath, "server/ca_file");
    config.FtpPassword = StdText(EdtPassword->text());
    // The order is typed, then file, then keyring. The keyring entry is found by user, server and
    // port, so those must be filled in before this point, and changing one of them looks up a
    // different entry.
    if (config.FtpPassword.empty()) {
        if (ConfigurationFileHas(FPath, "server/password"))
            config.FtpPassword = ConfigurationFileValue(FPath, "server/password");
        else if (FKeyringAvailable)
            config.FtpPassword = KeyringPassword(TKeyring::Key(config.FtpUserName, config.FtpServerHost, config.Port));
    }
    FieldSocksProxy(config);
    config.KeyPassphrase = StdText(EdtKeyPassphrase->text());
    // The conditions run from left to right, so the keyring is asked only for a key file that
    // needs a passphrase. An unprotected key cannot cause a keyring refusal.
    if (config.KeyPassphrase.empty() && !config.KeyFile.empty() && FKeyringAvailable &&
        SshKeyFileNeedsPassphrase(config.KeyFile))
        config.KeyPassphrase = KeyringPassword(TKeyring::KeyFileKey(config.KeyFile));
    return config;
}

// Leaves AConfig without a proxy password when the address is empty or does not parse. Otherwise
// the password is sought in the same order as the server's: typed, file, keyring.
void TSettingsDialog::FieldSocksProxy(TFtpConfiguration& AConfig) {
    const std::string socks = StdText(EdtSocks->text().trimmed());
    if (socks.empty() || ParseSocksProxy(socks, AConfig) != suValid) return;
    AConfig.SocksPassword = StdText(EdtSocksPassword->text());
    if (!AConfig.SocksPassword.empty()) return;
    if (ConfigurationFileHas(FPath, "proxy/socks_password"))
        AConfig.SocksPassword = ConfigurationFileValue(FPath, "proxy/socks_password");
    else if (FKeyringAvailable && SocksPasswordWanted(AConfig, false))
        AConfig.SocksPassword =
            KeyringPassword(TKeyring::SocksKey(AConfig.SocksUserName, AConfig.SocksHost, AConfig.SocksPort));
}

std::string TSettingsDialog::KeyringPassword(const std::string& AKey) {
    const TKeyringResult stored = TKeyring::Read(AKey);
    // Keeps the first refusal, as one configuration may read up to three entries. Whoever wants to
    // rely on FKeyringProblem has to clear it beforehand, as TestConnection() does.
    if (stored.Status == ksRefused && FKeyringProblem.empty()) FKeyringProblem = KeyringFailureText(stored, AKey);
    return stored.Password;
}

// Adds to the changes Save() is collecting; the file itself is not touched here. A keyring write
// does take effect at once, and its failure is the one case that returns false.
bool TSettingsDialog::SaveSocksProxy(const TFtpConfiguration& AConfig, std::map<std::string, std::string>& AValues,
                                     std::vector<std::string>& ARemove) {
    const std::string socks = StdText(EdtSocks->text().trimmed());
    if (socks.empty()) {
        // No proxy: neither its address nor its password stays in the file.
        ARemove.insert(ARemove.end(), {"proxy/socks", "proxy/socks_password"});
        return true;
    }
    AValues["proxy/socks"] = socks;
    const std::string password = StdText(EdtSocksPassword->text());
    if (FKeyringAvailable) {
        // Nothing typed: the stored password stays where it is, in the keyring or in the file.
        if (password.empty()) return true;
        const std::string key = TKeyring::SocksKey(AConfig.SocksUserName, AConfig.SocksHost, AConfig.SocksPort);
        const TKeyringResult written = TKeyring::Write(key, password);
        if (written.Status != ksDone) {
            ShowPasswordPlace(KeyringFailureText(written, key));
            return false;
        }
        // FieldSocksProxy() looks in the file before the keyring, so an old copy left there would
        // hide the password just written.
        ARemove.push_back("proxy/socks_password");
    } else if (RbAskPassword->isChecked()) {
        ARemove.push_back("proxy/socks_password");
    } else if (!password.empty()) {
        // With an empty field neither list mentions the password, which keeps the one already in
        // the file.
        AValues["proxy/socks_password"] = password;
    }
    return true;
}

void TSettingsDialog::TestConnection() {
    if (!Validate()) {
        LblTestResult->clear();
        return;
    }
    // KeyringPassword() does not overwrite an earlier refusal, so one left from a previous test
    // would stop this one too.
    FKeyringProblem.clear();
    const TFtpConfiguration config = FieldConfiguration();
    if (!FKeyringProblem.empty()) {
        // Never tested with an empty password in place of the one the keyring keeps.
        LblTestResult->setText(QtText(FKeyringProblem));
        return;
    }
    LblTestResult->setText(QString::fromUtf8("Conectando a %1…").arg(QtText(config.FtpServerHost)));
    // Events are still processed while connecting, so a second click could otherwise start another
    // test inside this one.
    BtnTest->setEnabled(false);
    QString result;
    {
        // Declared before the uploader, and therefore destroyed after it: the uploader's session
        // works on the FTP component that this owner holds.
        TComponent owner(nullptr);
        // The window's pump when it is there; the dialog's own when it runs alone.
        if (!CurrentPump()) TComponent::Create<TIdAntiFreeze>(&owner)->SetOnlyWhenIdle(false);
        auto* ftp = TComponent::Create<TIdFTP>(&owner);
        TUploader uploader(std::make_unique<TConfiguredSession>(std::make_unique<TFtpSession>(*ftp), TSessionLogEvent()));
        // "Confiar sempre" keeps the key in the program's known_hosts at once.
        uploader.Session().OnHostKeyQuestion = [this](TRemoteSession*, const THostKeyQuestion& AKey) {
            return AskAboutHostKey(this, AKey);
        };
        // Trusting once and trusting always both let the connection go on. Only the latter is
        // remembered, and it reaches the file when the user saves.
        uploader.Session().OnTrustQuestion = [this](TRemoteSession*, const TTrustQuestion& ACertificate) {
            const TCertificateAnswer answer = AskAboutCertificate(this, ACertificate);
            if (answer == caTrustAlways) FTrustedFingerprint = ACertificate.Fingerprint;
            return answer != caCancel;
        };
        try {
            TConnectOptions options;
            // The passive mode is not part of the configuration that FieldConfiguration() builds,
            // so it is passed apart here and stored apart in Save().
            options.Passive = ChkPassive->isChecked();
            uploader.Connect(config, options);
            result = QString::fromUtf8("Conexão bem-sucedida: o login foi aceito e a pasta %1 foi aberta.")
                         .arg(QtText(config.RemoteDir));
            uploader.Session().Close();
        } catch (const std::exception& error) {
            result = QString::fromUtf8("Falha na conexão: %1").arg(QtText(error.what()).trimmed());
        } catch (...) {
            result = QString::fromUtf8("Falha na conexão.");
        }
    }
    // Reached after a failed connection too, since both handlers fall through to here. The result
    // is shown once the session and its components are gone.
    BtnTest->setEnabled(true);
    LblTestResult->setText(result);
}

// Returns true only once the file has been written. As that is the last step that can fail, a
// refused keyring write leaves the file as it was; keyring entries written before the refusal
// remain.
bool TSettingsDialog::Save() {
    if (!Validate()) return false;
    const TFtpConfiguration config = FieldConfiguration();
    // Taken from the field and not from the configuration, which may hold a password read from the
    // file or the keyring. This way an untouched password is not written again.
    const std::string password = StdText(EdtPassword->text());
    std::map<std::string, std::string> values = {{"server/host", config.FtpServerHost},
                                                 {"server/user", config.FtpUserName}};
    std::vector<std::string> remove;
    // Beyond the server and the account, only what differs from the default or was set.
    auto optional = [&](const char* AKey, const std::string& AValue, const std::string& ADefault) {
        // FTP on port 21 with no port entry writes nothing. If the file says 2121 and the user
        // goes back to 21, the entry exists and must be written, or 2121 would stay in force.
        if (AValue != ADefault || ConfigurationFileHas(FPath, AKey)) values[AKey] = AValue;
    };
    optional("server/protocol", config.Protocol == ptSftp ? "sftp" : "ftp", "ftp");
    // The default compared with is that of the protocol chosen, the same rule the constructor uses
    // to fill in a missing port.
    optional("server/port", std::to_string(config.Port), config.Protocol == ptSftp ? "22" : "21");
    optional("sftp/key_file", config.KeyFile, "");
    optional("server/remote_dir", config.RemoteDir, DefaultRemoteDir);
    optional("server/passive", ChkPassive->isChecked() ? "true" : "false", "false");
    optional("server/tls", TlsNames[CbxTls->currentIndex()], "off");
    // Set only by a test in this dialog; otherwise a fingerprint already in the file is left
    // alone.
    if (!FTrustedFingerprint.empty()) values["server/fingerprint"] = FTrustedFingerprint;

    if (FKeyringAvailable) {
        if (!password.empty()) {
            const std::string key = TKeyring::Key(config.FtpUserName, config.FtpServerHost, config.Port);
            const TKeyringResult written = TKeyring::Write(key, password);
            if (written.Status != ksDone) {
                ShowPasswordPlace(KeyringFailureText(written, key));
                return false;
            }
            // The file is read before the keyring, so a password left there would win over the new
            // one.
            remove.push_back("server/password");
        }
    } else if (RbAskPassword->isChecked()) {
        // Applies even when no password was typed: choosing to be asked is enough to take a stored
        // one out of the file.
        remove.push_back("server/password");
    } else if (!password.empty()) {
        values["server/password"] = password;
    }
    // Has to come before the file is written, because it adds the proxy's entries to both lists.
    if (!SaveSocksProxy(config, values, remove)) return false;
    // The key's passphrase is kept in the keyring only, never in the file.
    if (const std::string passphrase = StdText(EdtKeyPassphrase->text()); FKeyringAvailable && !passphrase.empty() &&
                                                                          !config.KeyFile.empty()) {
        const std::string key = TKeyring::KeyFileKey(config.KeyFile);
        const TKeyringResult written = TKeyring::Write(key, passphrase);
        if (written.Status != ksDone) {
            ShowPasswordPlace(KeyringFailureText(written, key));
            return false;
        }
    }
    try {
        WriteConfigurationValues(FPath, values, remove);
    } catch (const std::exception& error) {
        LblTestResult->setText(QtText(error.what()));
        return false;
    }
    // Rebuilt only after the file was written, from typed passwords alone. The entries use the
    // keyring's key format wherever the password went, so they also hold one that the user chose
    // not to store.
    FSavedPasswords.clear();
    if (!password.empty())
        FSavedPasswords[TKeyring::Key(config.FtpUserName, config.FtpServerHost, config.Port)] = password;
    const std::string socksPassword = StdText(EdtSocksPassword->text());
    if (!socksPassword.empty() && SocksPasswordWanted(config, false))
        FSavedPasswords[TKeyring::SocksKey(config.SocksUserName, config.SocksHost, config.SocksPort)] = socksPassword;
    return true;
}

}  // namespace morva
