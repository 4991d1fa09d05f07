#include "ftp/proxy_settings.h"

namespace morva {

void TIdFtpProxySettings::Assign(const TPersistent& ASource) {
    const auto* source = dynamic_cast<const TIdFtpProxySettings*>(&ASource);
    if (!source) {
        TPersistent::Assign(ASource);
        return;
    }
    FProxyType = source->FProxyType;
    FHost = source->FHost;
    FUserName = source->FUserName;
    FPassword = source->FPassword;
    FPort = source->FPort;
}

}  // namespace morva
