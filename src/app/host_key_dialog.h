// The question about an SSH server's host key that no known_hosts holds ("Chave do servidor
// desconhecida"): the host, the key's type and its SHA-256 fingerprint, with "Confiar sempre"
// (kept in the program's known_hosts), "Só desta vez" and "Cancelar". A key that is not the
// known one ("Chave do servidor alterada") gets a warning instead, and is refused.
#pragma once

#include "transfer/remote_session.h"

class QWidget;

namespace morva {

THostKeyAnswer AskAboutHostKey(QWidget* AParent, const THostKeyQuestion& AKey);

}  // namespace morva
