// The question about a server certificate that no authority vouches for ("Certificado
// desconhecido"): the host, the certificate's subject, issuer, validity and SHA-256, with
// "Confiar sempre", "Só desta vez" and "Cancelar". A certificate that is not the pinned one
// gets a warning naming both fingerprints instead, and is refused.
#pragma once

#include "transfer/remote_session.h"

class QWidget;

namespace morva {

enum TCertificateAnswer { caCancel, caTrustOnce, caTrustAlways };

TCertificateAnswer AskAboutCertificate(QWidget* AParent, const TTrustQuestion& ACertificate);

}  // namespace morva
