// The file-open dialog. Execute shows it modally; tests answer through OnExecute.
#pragma once

#include <functional>
#include <optional>
#include <string>

class QWidget;

namespace morva {

class TOpenDialog {
public:
    std::string Title;
    std::string Filter;  // "description|pattern", as many pairs as wanted
    const std::string& FileName() const { return FFileName; }

    // True when a file was chosen (FileName holds its path).
    bool Execute(QWidget* AParent);

    // When set, called instead of showing the dialog: a path, or none to cancel.
    std::function<std::optional<std::string>(const TOpenDialog& ADialog)> OnExecute;

private:
    std::string FFileName;
};

}  // namespace morva
