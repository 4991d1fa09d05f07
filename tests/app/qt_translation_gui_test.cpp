// Qt's own texts (standard buttons, the file dialog, the password prompt) are Portuguese
// while the application object lives, also under the C locale, and English again after it.
#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/qt_application.h"
#include "app/window_fixture.h"

namespace morva::test {
namespace {

// The C locale everywhere: the translation must not follow the system's language.
class QtTranslation : public ::testing::Test {
protected:
    TEnvironmentOverride Locale{{{"LANG", "C"},
                                 {"LC_ALL", "C"},
                                 {"LC_MESSAGES", std::nullopt},
                                 {"LANGUAGE", std::nullopt}}};
    QApplication& Qt = QtInstance();
};

std::string ButtonText(QDialogButtonBox::StandardButton AButton) {
    QDialogButtonBox box(AButton);
    return box.button(AButton)->text().toStdString();
}

TEST_F(QtTranslation, StandardButtonsArePortugueseWhileTheApplicationLives) {
    struct Case {
        QDialogButtonBox::StandardButton Button;
        std::string Portuguese;
    };
    const Case cases[] = {
        {QDialogButtonBox::Cancel, "Cancelar"},
        {QDialogButtonBox::Open, "Abrir"},
        {QDialogButtonBox::Save, "Salvar"},
        {QDialogButtonBox::Close, "Fechar"},
        {QDialogButtonBox::Yes, "&Sim"},
        {QDialogButtonBox::No, "&Não"},
    };
    // Qt's own texts, as the platform gives them, before and after.
    std::vector<std::string> english;
    for (const Case& c : cases) english.push_back(ButtonText(c.Button));
    {
        TQtApplication application("MORVA FTP");
        for (const Case& c : cases) EXPECT_EQ(ButtonText(c.Button), c.Portuguese);
        // A message box's standard buttons as well.
        QMessageBox box(QMessageBox::Question, "MORVA FTP", "?", QMessageBox::Retry | QMessageBox::Cancel);
        EXPECT_EQ(box.button(QMessageBox::Cancel)->text().toStdString(), "Cancelar");
    }
    // The translation goes with the application object.
    for (size_t i = 0; i < english.size(); ++i) {
        EXPECT_NE(english[i], cases[i].Portuguese);
        EXPECT_EQ(ButtonText(cases[i].Button), english[i]);
    }
}

TEST_F(QtTranslation, FileDialogAndPasswordPromptArePortuguese) {
    TQtApplication application("MORVA FTP");
    // The dialog the offscreen platform shows: Qt's own, not the desktop's.
    QFileDialog files(nullptr, "Enviar Arquivo");
    files.setOption(QFileDialog::DontUseNativeDialog);
    files.setFileMode(QFileDialog::ExistingFile);
    struct Label {
        const char* Name;
        const char* Text;
    };
    for (const Label& label : {Label{"lookInLabel", "Procurar em:"}, Label{"fileNameLabel", "&Nome do arquivo:"},
                               Label{"fileTypeLabel", "Arquivos do tipo:"}}) {
        const auto* widget = files.findChild<QLabel*>(label.Name);
        ASSERT_NE(widget, nullptr) << label.Name;
        EXPECT_EQ(widget->text().toStdString(), label.Text) << label.Name;
    }
    const auto* buttons = files.findChild<QDialogButtonBox*>("buttonBox");
    ASSERT_NE(buttons, nullptr);
    EXPECT_EQ(buttons->button(QDialogButtonBox::Open)->text().toStdString(), "&Abrir");
    EXPECT_EQ(buttons->button(QDialogButtonBox::Cancel)->text().toStdString(), "Cancelar");

    QInputDialog prompt;
    prompt.setTextEchoMode(QLineEdit::Password);
    prompt.setLabelText("Senha do FTP");
    prompt.show();
    const auto* promptButtons = prompt.findChild<QDialogButtonBox*>();
    ASSERT_NE(promptButtons, nullptr);
    EXPECT_EQ(promptButtons->button(QDialogButtonBox::Cancel)->text().toStdString(), "Cancelar");
    prompt.hide();
}

}  // namespace
}  // namespace morva::test
