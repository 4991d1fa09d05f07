// The folder publish tests' trees: files written with their folders, and a tree read back as
// path -> content to compare the server's side with the local one.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "fixtures/temp_file.h"
#include "transfer/publish_plan.h"

namespace morva::test {

inline void WriteFile(const std::filesystem::path& APath, const std::string& AContent) {
    std::filesystem::create_directories(APath.parent_path());
    std::ofstream(APath, std::ios::binary).write(AContent.data(), static_cast<std::streamsize>(AContent.size()));
}

// Every file (its content) and folder ("<folder>") under ARoot by its path from there. With
// ALocal, what a publish leaves out is left out too: the default exclusions and links.
inline std::map<std::string, std::string> Tree(const std::filesystem::path& ARoot, bool ALocal = false) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> tree;
    for (auto walk = fs::recursive_directory_iterator(ARoot); walk != fs::recursive_directory_iterator(); ++walk) {
        const std::string relative = fs::relative(walk->path(), ARoot).string();
        const bool folder = walk->is_directory() && !walk->is_symlink();
        const bool special = !folder && !walk->is_regular_file();
        if (ALocal &&
            (walk->is_symlink() || special || PublishExcluded(DefaultPublishExclusions(), relative, folder))) {
            if (folder) walk.disable_recursion_pending();
            continue;
        }
        tree[relative] = folder ? "<folder>" : FileContent(walk->path().string());
    }
    return tree;
}

}  // namespace morva::test
