// What the questions about a server's identity share (its certificate, its SSH host key): the
// labels, and the row of "Confiar sempre", "Só desta vez" and "Cancelar" (only "Fechar" for
// an identity that changed, which is refused whatever is answered).
#pragma once

#include <QString>

class QDialog;
class QLabel;
class QVBoxLayout;
class QWidget;

namespace morva {

enum TTrustChoice { tcRefuse, tcTrustOnce, tcTrustAlways };

// Plain, selectable, wrapped text.
QLabel* TrustTextLabel(const QString& AText, QWidget* AParent);
// The question's first line, in bold ("LblHeading").
QLabel* TrustHeading(const char* AText, QWidget* AParent);
// A fingerprint in a fixed-width font, on as many lines as it holds.
QLabel* TrustFingerprintLabel(const QString& AText, QWidget* AParent);
// Adds the buttons to ALayout, shows ADialog modally and returns the choice.
TTrustChoice AskTrust(QDialog& ADialog, QVBoxLayout* ALayout, bool AChanged);

}  // namespace morva
