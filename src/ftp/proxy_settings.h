// How the FTP client reaches its server through an FTP proxy host and which login form the
// proxy expects.
#pragma once

#include <string>

#include "platform/component.h"

namespace morva {

enum TIdFtpProxyType {
    fpcmNone,
    fpcmUserSite,
    fpcmSite,
    fpcmOpen,
    fpcmUserPass,
    fpcmTransparent,
    fpcmHttpProxyWithFtp
};

class TIdFtpProxySettings : public TPersistent {
public:
    TIdFtpProxyType ProxyType() const { return FProxyType; }
    void SetProxyType(TIdFtpProxyType AValue) { FProxyType = AValue; }
    const std::string& Host() const { return FHost; }
    void SetHost(const std::string& AValue) { FHost = AValue; }
    const std::string& UserName() const { return FUserName; }
    void SetUserName(const std::string& AValue) { FUserName = AValue; }
    const std::string& Password() const { return FPassword; }
    void SetPassword(const std::string& AValue) { FPassword = AValue; }
    int Port() const { return FPort; }
    void SetPort(int AValue) { FPort = AValue; }

    // Another TIdFtpProxySettings copies all five values; any other source is refused
    // (EConvertError from the source's AssignTo).
    void Assign(const TPersistent& ASource) override;

private:
    TIdFtpProxyType FProxyType = fpcmNone;
    std::string FHost;
    std::string FUserName;
    std::string FPassword;
    int FPort = 0;
};

}  // namespace morva
