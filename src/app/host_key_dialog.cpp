#include "app/host_key_dialog.h"

#include <QDialog>
#include <QFontDatabase>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/qt_text.h"

namespace morva {

namespace {

QLabel* TextLabel(const QString& AText, QWidget* AParent) {
    auto* label = new QLabel(AText, AParent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

QLabel* FingerprintLabel(const std::string& AFingerprint, const char* AName, QWidget* AParent) {
    auto* label = TextLabel(QtText(AFingerprint), AParent);
    label->setObjectName(AName);
    label->setWordWrap(false);
    label->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    return label;
}

QPushButton* Button(const char* AName, const char* ACaption, QWidget* AParent) {
    auto* button = new QPushButton(QString::fromUtf8(ACaption), AParent);
    button->setObjectName(AName);
    button->setAutoDefault(false);
    return button;
}

}  // namespace

THostKeyAnswer AskAboutHostKey(QWidget* AParent, const THostKeyQuestion& AKey) {
    const bool changed = AKey.Changed;
    QDialog dialog(AParent);
    dialog.setObjectName("HostKeyDialog");
    dialog.setWindowTitle(QString::fromUtf8(changed ? "Chave do servidor alterada" : "Chave do servidor desconhecida"));
    auto* layout = new QVBoxLayout(&dialog);

    auto* heading = TextLabel(
        QString::fromUtf8(changed ? "A chave apresentada pelo servidor não é a chave conhecida para ele. "
                                    "A conexão foi recusada antes de qualquer login."
                                  : "A chave apresentada pelo servidor não está em nenhum known_hosts. "
                                    "Nada foi enviado ainda: nem a senha nem a chave de login."),
        &dialog);
    heading->setObjectName("LblHeading");
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    layout->addWidget(heading);

    auto* form = new QFormLayout;
    form->setLabelAlignment(Qt::AlignLeft);
    const std::string server = AKey.Port == 22 ? AKey.Host : AKey.Host + ":" + std::to_string(AKey.Port);
    form->addRow(QString::fromUtf8("Servidor:"), TextLabel(QtText(server), &dialog));
    form->addRow(QString::fromUtf8("Tipo da chave:"), TextLabel(QtText(AKey.KeyType), &dialog));
    if (changed && !AKey.Pinned.empty())
        form->addRow(QString::fromUtf8("SHA-256 fixado:"), FingerprintLabel(AKey.Pinned, "LblPinned", &dialog));
    form->addRow(QString::fromUtf8(changed ? "SHA-256 recebido:" : "SHA-256:"),
                 FingerprintLabel(AKey.Fingerprint, "LblFingerprint", &dialog));
    layout->addLayout(form);

    if (changed) {
        auto* warning = TextLabel(QString::fromUtf8("Se o administrador do servidor não anunciou a troca da chave, "
                                                    "alguém pode estar se passando pelo servidor."),
                                  &dialog);
        warning->setObjectName("LblWarning");
        warning->setStyleSheet("color: #b00000");
        layout->addWidget(warning);
    } else {
        layout->addWidget(TextLabel(QString::fromUtf8("Confie nesta chave somente se a impressão digital SHA-256 "
                                                      "for a que o administrador do servidor lhe informou "
                                                      "(ssh-keygen -lf mostra a de cada chave)."),
                                    &dialog));
    }

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    THostKeyAnswer answer = haRefuse;
    if (!changed) {
        QPushButton* always = Button("BtnTrustAlways", "Confiar sempre", &dialog);
        QPushButton* once = Button("BtnTrustOnce", "Só desta vez", &dialog);
        QObject::connect(always, &QPushButton::clicked, &dialog, [&] {
            answer = haTrustAlways;
            dialog.accept();
        });
        QObject::connect(once, &QPushButton::clicked, &dialog, [&] {
            answer = haTrustOnce;
            dialog.accept();
        });
        buttons->addWidget(always);
        buttons->addWidget(once);
    }
    QPushButton* cancel = Button("BtnCancel", changed ? "Fechar" : "Cancelar", &dialog);
    cancel->setDefault(true);
    QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    dialog.setMinimumWidth(520);

    dialog.exec();
    return answer;
}

}  // namespace morva
