// Writing the configuration file: the settings dialog's values, the pin of a certificate
// the user trusts. The file is created with mode 600 (and an existing one is made so)
// before anything is written to it; the keys not named keep their values. Qt's settings
// writer rewrites the file whole, so comments in it do not survive.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace morva {

// Sets the keys ("section/name") to their values and removes the keys of ARemove.
// Raises EConfigurationError when the file or its folder cannot be written.
void WriteConfigurationValues(const std::string& APath, const std::map<std::string, std::string>& AValues,
                              const std::vector<std::string>& ARemove = {});

// The value of a key as the file holds it; empty when it holds none (or there is no file).
std::string ConfigurationFileValue(const std::string& APath, const std::string& AKey);
bool ConfigurationFileHas(const std::string& APath, const std::string& AKey);

}  // namespace morva
