/*
 * Builds the labels and the button row for a dialog that the caller creates and lays out. The
 * heading and fingerprint labels start from the plain text label and change its font or wrapping.
 * AskTrust comes last, since it adds the buttons, blocks until the dialog closes and returns the
 * answer.
 */
#include "app/trust_dialog.h"

#include <QDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace morva {

namespace {

QPushButton* Button(const char* AName, const char* ACaption, QWidget* AParent) {
    auto* button = new QPushButton(QString::fromUtf8(ACaption), AParent);
    button->setObjectName(AName);
    // Without this, a push button in a QDialog becomes the default once focused, and Enter would
    // press it instead of the cancel button.
    button->setAutoDefault(false);
    return button;
}

}  // namespace

QLabel* TrustTextLabel(const QString& AText, QWidget* AParent) {
    auto* label = new QLabel(AText, AParent);
    // QLabel would otherwise detect rich text and render markup contained in AText.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

QLabel* TrustHeading(const char* AText, QWidget* AParent) {
    QLabel* heading = TrustTextLabel(QString::fromUtf8(AText), AParent);
    heading->setObjectName("LblHeading");
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    return heading;
}

QLabel* TrustFingerprintLabel(const QString& AText, QWidget* AParent) {
    auto* label = TrustTextLabel(AText, AParent);
    label->setWordWrap(false);
    label->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    return label;
}

TTrustChoice AskTrust(QDialog& ADialog, QVBoxLayout* ALayout, bool AChanged) {
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    // Stays the answer unless a trust button is clicked, so Escape or closing the window also
    // refuses.
    TTrustChoice choice = tcRefuse;
    if (!AChanged) {
        QPushButton* always = Button("BtnTrustAlways", "Confiar sempre", &ADialog);
        QPushButton* once = Button("BtnTrustOnce", "Só desta vez", &ADialog);
        // The handlers write to the local choice by reference, which is valid only while exec
        // below is running.
        QObject::connect(always, &QPushButton::clicked, &ADialog, [&] {
            choice = tcTrustAlways;
            ADialog.accept();
        });
        QObject::connect(once, &QPushButton::clicked, &ADialog, [&] {
            choice = tcTrustOnce;
            ADialog.accept();
        });
        buttons->addWidget(always);
        buttons->addWidget(once);
    }
    QPushButton* cancel = Button("BtnCancel", AChanged ? "Fechar" : "Cancelar", &ADialog);
    cancel->setDefault(true);
    QObject::connect(cancel, &QPushButton::clicked, &ADialog, &QDialog::reject);
    buttons->addWidget(cancel);
    ALayout->addLayout(buttons);
    ADialog.setMinimumWidth(520);
    ADialog.exec();
    return choice;
}

}  // namespace morva
