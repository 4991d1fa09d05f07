/*
 * Changes chosen keys of the configuration file, keeping the others, and reads single keys back
 * from the file alone, without the environment that LoadFtpConfiguration puts first. A write
 * creates the folder, sets mode 600, lets QSettings merge the values and sets the mode again.
 */
#include "app/configuration_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QSettings>

#include "app/configuration.h"
#include "app/qt_text.h"

namespace morva {

namespace {

[[noreturn]] void CannotWrite(const std::string& APath) {
    throw EConfigurationError("Não foi possível gravar o arquivo de configuração " + APath + ".");
}

}  // namespace

void WriteConfigurationValues(const std::string& APath, const std::map<std::string, std::string>& AValues,
                              const std::vector<std::string>& ARemove) {
    if (!QDir().mkpath(QFileInfo(QtText(APath)).absolutePath())) CannotWrite(APath);
    // Mode 600 before the first byte: Qt's writer keeps the mode of the file it replaces.
    const int file = open(APath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (file < 0) CannotWrite(APath);
    // The mode given to open counts just for a file it creates, so an existing 0644 file is
    // narrowed here. Without O_TRUNC the old settings stay for QSettings to read.
    const bool protectedFile = fchmod(file, 0600) == 0;
    close(file);
    if (!protectedFile) CannotWrite(APath);
    {
        QSettings settings(QtText(APath), QSettings::IniFormat);
        for (const auto& [key, value] : AValues) settings.setValue(QtText(key), QtText(value));
        // Removal comes second: a key in both arguments ends up removed.
        for (const std::string& key : ARemove) settings.remove(QtText(key));
        // Writes now, since the destructor would write without telling of a failure.
        settings.sync();
        if (settings.status() != QSettings::NoError) CannotWrite(APath);
    }
    if (chmod(APath.c_str(), 0600) != 0) CannotWrite(APath);
}

// A missing file and a missing key both give an empty string; ConfigurationFileHas tells them from
// an empty value.
std::string ConfigurationFileValue(const std::string& APath, const std::string& AKey) {
    struct stat info {};
    if (stat(APath.c_str(), &info) != 0) return std::string();
    const QSettings settings(QtText(APath), QSettings::IniFormat);
    const QVariant value = settings.value(QtText(AKey));
    if (value.typeId() == QMetaType::QStringList) return StdText(value.toStringList().join(','));
    return StdText(value.toString());
}

bool ConfigurationFileHas(const std::string& APath, const std::string& AKey) {
    struct stat info {};
    if (stat(APath.c_str(), &info) != 0) return false;
    return QSettings(QtText(APath), QSettings::IniFormat).contains(QtText(AKey));
}

}  // namespace morva
