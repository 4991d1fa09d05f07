/*
 * Shows a server's certificate in a dialog and returns the user's answer; nothing is stored here,
 * so acting on the answer is the caller's part. A pinned fingerprint in the question selects the
 * "changed" form of the title, heading, rows and warnings, and an empty one the "unknown" form.
 * The layout is filled from top to bottom and then handed to AskTrust, whose result is translated
 * into this header's own enum.
 */
#include "app/certificate_dialog.h"

#include <QDialog>
#include <QFormLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "app/qt_text.h"
#include "app/trust_dialog.h"

namespace morva {

namespace {

// The 32 bytes in two lines of 16, in a fixed-width font.
QLabel* FingerprintLabel(const std::string& AFingerprint, QWidget* AParent) {
    std::string digits = AFingerprint.rfind("sha256:", 0) == 0 ? AFingerprint.substr(7) : AFingerprint;
    // 32 bytes as pairs of digits with 31 separators make 95 characters. The first 16 pairs take
    // 16 * 3 - 1 = 47, so index 47 is the separator after them, and the line break replaces it.
    // Text of another length stays on one line.
    if (digits.size() == 95) digits[47] = '\n';
    return TrustFingerprintLabel(QtText(digits), AParent);
}

}  // namespace

TCertificateAnswer AskAboutCertificate(QWidget* AParent, const TTrustQuestion& ACertificate) {
    const bool changed = !ACertificate.PinnedFingerprint.empty();
    // Lives on the stack and owns the widgets created with new below, which are deleted with it on
    // return.
    QDialog dialog(AParent);
    dialog.setObjectName("CertificateDialog");
    dialog.setWindowTitle(QString::fromUtf8(changed ? "Certificado alterado" : "Certificado desconhecido"));
    auto* layout = new QVBoxLayout(&dialog);

    const char* const heading = changed ? "O certificado apresentado pelo servidor não é o certificado fixado na "
                                          "configuração. A conexão foi recusada."
                                        : "Nenhuma autoridade confiável garante o certificado apresentado pelo servidor. "
                                          "Nada foi enviado ainda: nem o usuário nem a senha.";
    layout->addWidget(TrustHeading(heading, &dialog));

    auto* form = new QFormLayout;
    form->setLabelAlignment(Qt::AlignLeft);
    form->addRow(QString::fromUtf8("Servidor:"), TrustTextLabel(QtText(ACertificate.Host), &dialog));
    form->addRow(QString::fromUtf8("Titular:"), TrustTextLabel(QtText(ACertificate.Subject), &dialog));
    form->addRow(QString::fromUtf8("Emissor:"), TrustTextLabel(QtText(ACertificate.Issuer), &dialog));
    form->addRow(QString::fromUtf8("Válido de:"), TrustTextLabel(QtText(ACertificate.ValidFrom), &dialog));
    form->addRow(QString::fromUtf8("Válido até:"), TrustTextLabel(QtText(ACertificate.ValidUntil), &dialog));
    if (changed) {
        form->addRow(QString::fromUtf8("SHA-256 fixado:"), FingerprintLabel(ACertificate.PinnedFingerprint, &dialog));
        form->addRow(QString::fromUtf8("SHA-256 recebido:"), FingerprintLabel(ACertificate.Fingerprint, &dialog));
    } else {
        form->addRow(QString::fromUtf8("SHA-256:"), FingerprintLabel(ACertificate.Fingerprint, &dialog));
    }
    // Hands the form to the outer layout, which owns it from here; it was created without a
    // parent.
    layout->addLayout(form);

    // The conditions are independent, so up to three warnings can apply at once; they share one
    // label, a line each.
    QStringList warnings;
    if (ACertificate.Expired) warnings << QString::fromUtf8("Este certificado está fora do prazo de validade.");
    if (ACertificate.OtherHost)
        warnings << QString::fromUtf8("Este certificado não é do servidor %1.").arg(QtText(ACertificate.Host));
    if (changed)
        warnings << QString::fromUtf8("Se o administrador do servidor não anunciou a troca do certificado, "
                                      "alguém pode estar se passando pelo servidor.");
    if (!warnings.isEmpty()) {
        auto* warning = TrustTextLabel(warnings.join('\n'), &dialog);
        warning->setObjectName("LblWarning");
        warning->setStyleSheet("color: #b00000");
        layout->addWidget(warning);
    }
    // A changed certificate already got its own advice among the warnings.
    if (!changed)
        layout->addWidget(TrustTextLabel(QString::fromUtf8("Confie neste certificado somente se a impressão digital "
                                                      "SHA-256 for a que o administrador do servidor lhe informou."),
                                    &dialog));

    switch (AskTrust(dialog, layout, changed)) {
        case tcTrustAlways: return caTrustAlways;
        case tcTrustOnce: return caTrustOnce;
        // Whatever is not an explicit yes counts as a refusal, so a value added to the other enum
        // later would not grant trust by accident.
        default: return caCancel;
    }
}

}  // namespace morva
