/*
 * Builds a dialog from one host key question and turns the user's choice into a THostKeyAnswer.
 * Whether the key changed decides the title, the heading, the fingerprint rows and the closing
 * text, and is passed on to AskTrust, whose result is mapped at the end. The dialog lives on the
 * stack and owns its widgets, so none of them outlasts the call.
 */
#include "app/host_key_dialog.h"

#include <QDialog>
#include <QFormLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "app/qt_text.h"
#include "app/trust_dialog.h"

namespace morva {

namespace {

// The object name tells the two fingerprint labels apart, since a changed key can show both in one
// form.
QLabel* FingerprintLabel(const std::string& AFingerprint, const char* AName, QWidget* AParent) {
    QLabel* label = TrustFingerprintLabel(QtText(AFingerprint), AParent);
    label->setObjectName(AName);
    return label;
}

}  // namespace

THostKeyAnswer AskAboutHostKey(QWidget* AParent, const THostKeyQuestion& AKey) {
    const bool changed = AKey.Changed;
    QDialog dialog(AParent);
    dialog.setObjectName("HostKeyDialog");
    dialog.setWindowTitle(QString::fromUtf8(changed ? "Chave do servidor alterada" : "Chave do servidor desconhecida"));
    auto* layout = new QVBoxLayout(&dialog);

    const char* const heading = changed ? "A chave apresentada pelo servidor não é a chave conhecida para ele. "
                                          "A conexão foi recusada antes de qualquer login."
                                        : "A chave apresentada pelo servidor não está em nenhum known_hosts. "
                                          "Nada foi enviado ainda: nem a senha nem a chave de login.";
    layout->addWidget(TrustHeading(heading, &dialog));

    // Made without a parent: addLayout below hands it to the dialog's layout, which owns it from
    // then on.
    auto* form = new QFormLayout;
    form->setLabelAlignment(Qt::AlignLeft);
    // Port 22, the SSH default, is left out: example.org with port 2222 shows as
    // "example.org:2222", with port 22 as "example.org".
    const std::string server = AKey.Port == 22 ? AKey.Host : AKey.Host + ":" + std::to_string(AKey.Port);
    form->addRow(QString::fromUtf8("Servidor:"), TrustTextLabel(QtText(server), &dialog));
    form->addRow(QString::fromUtf8("Tipo da chave:"), TrustTextLabel(QtText(AKey.KeyType), &dialog));
    // The pinned fingerprint goes right above the received one so that they can be compared; a
    // changed key that comes without a pin gets the received row alone.
    if (changed && !AKey.Pinned.empty())
        form->addRow(QString::fromUtf8("SHA-256 fixado:"), FingerprintLabel(AKey.Pinned, "LblPinned", &dialog));
    form->addRow(QString::fromUtf8(changed ? "SHA-256 recebido:" : "SHA-256:"),
                 FingerprintLabel(AKey.Fingerprint, "LblFingerprint", &dialog));
    layout->addLayout(form);

    if (changed) {
        auto* warning = TrustTextLabel(QString::fromUtf8("Se o administrador do servidor não anunciou a troca da chave, "
                                                    "alguém pode estar se passando pelo servidor."),
                                  &dialog);
        warning->setObjectName("LblWarning");
        warning->setStyleSheet("color: #b00000");
        layout->addWidget(warning);
    } else {
        layout->addWidget(TrustTextLabel(QString::fromUtf8("Confie nesta chave somente se a impressão digital SHA-256 "
                                                      "for a que o administrador do servidor lhe informou "
                                                      "(ssh-keygen -lf mostra a de cada chave)."),
                                    &dialog));
    }

    // Any result other than the two trust choices refuses, so a value added to the enumeration
    // later cannot accept a key by accident.
    switch (AskTrust(dialog, layout, changed)) {
        case tcTrustAlways: return haTrustAlways;
        case tcTrustOnce: return haTrustOnce;
        default: return haRefuse;
    }
}

}  // namespace morva
