// "Configurar servidor": the server, the account and the connection's options as a form,
// written to the configuration file by "Salvar" (mode 600, only the keys the user set).
// The password goes to the desktop's keyring; without one, the user chooses between the
// file and a question at each start. "Testar conexão" connects, logs in and opens the
// folder as an upload would (through the SOCKS proxy when one is set), and shows how that went.
// The SOCKS proxy's password is kept where the account's is.
#pragma once

#include <QDialog>

#include <map>
#include <string>
#include <vector>

#include "app/configuration.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace morva {

class TSettingsDialog : public QDialog {
public:
    explicit TSettingsDialog(const TEnvironment& AEnvironment, QWidget* AParent = nullptr);

    QComboBox* CbxProtocol;       // FTP, SFTP
    QLineEdit* EdtHost;
    QLineEdit* EdtPort;
    QLineEdit* EdtUser;
    QLineEdit* EdtPassword;
    QLineEdit* EdtRemoteDir;
    QLineEdit* EdtKeyFile;        // SFTP: the private key to log in with (optional)
    QLineEdit* EdtKeyPassphrase;  // its passphrase, kept in the keyring
    QCheckBox* ChkPassive;
    QComboBox* CbxTls;
    QLineEdit* EdtSocks;          // optional: socks5://[user@]host[:port], as the [proxy] socks setting
    QLineEdit* EdtSocksPassword;  // the SOCKS 5 user's password
    QLabel* LblHostError;
    QLabel* LblPortError;
    QLabel* LblUserError;
    QLabel* LblSocksError;
    QLabel* LblPassword;          // where the password is kept, or why it could not be
    QRadioButton* RbPasswordInFile;  // without a keyring: in the file (mode 600)
    QRadioButton* RbAskPassword;     // without a keyring: asked at each start
    QPushButton* BtnTest;
    QLabel* LblTestResult;
    QPushButton* BtnSave;
    QPushButton* BtnCancel;

    bool KeyringAvailable() const { return FKeyringAvailable; }
    const std::string& FilePath() const { return FPath; }

    // Checks the fields (each refusal is shown beside its field) and writes the file and the
    // keyring; false when a field is refused or writing failed (then nothing is saved).
    bool Save();
    void TestConnection();
    // The passwords typed in the form that the last Save kept (in the keyring, the file or
    // nowhere), by keyring key: the account's and the SOCKS proxy's, each when typed.
    const std::map<std::string, std::string>& SavedPasswords() const { return FSavedPasswords; }

private:
    bool Validate();
    // The settings of the fields, for a connection; the password as the field, the file or
    // the keyring gives it.
    TFtpConfiguration FieldConfiguration();
    void ShowPasswordPlace(const std::string& AProblem = std::string());
    // The proxy of the SOCKS field (none when it is empty) into AConfig, with its password as
    // the field, the file or the keyring gives it.
    void FieldSocksProxy(TFtpConfiguration& AConfig);
    // The keyring's password under AKey; a keyring that refuses is noted in FKeyringProblem.
    std::string KeyringPassword(const std::string& AKey);
    // Where "Salvar" puts the SOCKS proxy and its password; false when the keyring refused.
    bool SaveSocksProxy(const TFtpConfiguration& AConfig, std::map<std::string, std::string>& AValues,
                        std::vector<std::string>& ARemove);

    TEnvironment FEnvironment;
    std::string FPath;
    bool FKeyringAvailable = false;
    std::string FKeyringProblem;  // why the keyring gave no password for "Testar conexão"
    std::string FTrustedFingerprint;  // "Confiar sempre" during a test, saved with the rest
    std::map<std::string, std::string> FSavedPasswords;
};

}  // namespace morva
