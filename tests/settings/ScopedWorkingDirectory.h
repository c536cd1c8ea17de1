#pragma once

#include <boost/filesystem/operations.hpp>

namespace qortest {

// Makes a folder the working directory for its lifetime ("volume.xml" and relative database
// names are looked up there).
class ScopedWorkingDirectory {
public:
    explicit ScopedWorkingDirectory(const boost::filesystem::path& folder)
        : previous_(boost::filesystem::current_path())
    {
        boost::filesystem::current_path(folder);
    }
    ~ScopedWorkingDirectory() { boost::filesystem::current_path(previous_); }
    ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
    ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

private:
    boost::filesystem::path previous_;
};

} // namespace qortest
