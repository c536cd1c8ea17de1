/*
 * Replaces files by filling a sibling file and renaming it over the target. SaveStream turns a
 * stream writer into a callback for SaveThroughTemporary, which resolves links, refuses names that
 * cannot be a regular file, creates the sibling, runs the callback and leaves the rename to
 * TemporaryFile. The sibling lies in the target's own folder because a rename cannot cross file
 * systems.
 */
#include "core/SafeFileSave.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace qor {

namespace {

namespace fs = std::filesystem;

// Renaming over a link would replace the link itself, so the path behind it is returned. If that
// cannot be resolved, the path is used as given.
fs::path SaveTarget(const std::string& path)
{
    std::error_code error;
    if (fs::is_symlink(path, error)) {
        fs::path target = fs::weakly_canonical(path, error);
        if (!error)
            return target;
    }
    return path;
}

// A name beside the target that no other save of this process or another one uses.
fs::path TemporaryBeside(const fs::path& target)
{
    // The process id separates processes and the counter separates saves within one. For
    // "dir/a.tif", process 41 and counter 0 the name is "dir/.a.41-0.part.tif".
    static std::atomic<unsigned> counter{0};
    const std::string unique = std::to_string(::getpid()) + "-" + std::to_string(counter++);
    return target.parent_path() / ("." + target.stem().string() + "." + unique + ".part" + target.extension().string());
}

// Created empty, never over an existing file; the process's file-creation mask applies as to any
// file it writes.
bool CreateExclusively(const fs::path& path)
{
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (descriptor < 0)
        return false;
    ::close(descriptor);
    return true;
}

// Removes the temporary file unless it was put in place.
class TemporaryFile {
public:
    explicit TemporaryFile(fs::path path) : path_(std::move(path)) {}
    ~TemporaryFile()
    {
        if (!kept_) {
            std::error_code error;
            fs::remove(path_, error);
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // Replaces target, with the replaced file's permissions.
    bool MoveTo(const fs::path& target)
    {
        // A failure to copy the permissions does not stop the save: rename overwrites the error
        // code, so the rename alone decides the result.
        std::error_code error;
        const fs::file_status replaced = fs::status(target, error);
        if (fs::is_regular_file(replaced))
            fs::permissions(path_, replaced.permissions(), error);
        fs::rename(path_, target, error);
        kept_ = !error;
        return kept_;
    }

private:
    fs::path path_;
    bool kept_ = false;
};

} // namespace

SaveResult SaveThroughTemporary(const std::string& path, const std::function<bool(const std::string&)>& writeTo)
{
    const fs::path target = SaveTarget(path);
    std::error_code error;
    const fs::file_status existing = fs::status(target, error);
    if (path.empty() || !target.has_filename() || (fs::exists(existing) && !fs::is_regular_file(existing)))
        return SaveResult::CannotOpen;
    const fs::path temporaryPath = TemporaryBeside(target);
    if (!CreateExclusively(temporaryPath))
        return SaveResult::CannotOpen;
    // The guard is built only after the exclusive creation succeeded; built earlier, it would
    // delete a file that belongs to someone else when the name was taken.
    TemporaryFile temporary(temporaryPath);
    if (!writeTo(temporaryPath.string()))
        return SaveResult::WriteFailed;
    return temporary.MoveTo(target) ? SaveResult::Saved : SaveResult::WriteFailed;
}

SaveResult SaveStream(const std::string& path, std::ios::openmode mode,
                      const std::function<void(std::ofstream&)>& write)
{
    return SaveThroughTemporary(path, [&](const std::string& temporary) {
        std::ofstream out(temporary, mode | std::ios::out | std::ios::trunc);
        if (!out)
            return false;
        write(out);
        // Closing flushes the buffered rest, so a disk that fills up at the end shows in fail()
        // only after this call.
        out.close();
        return !out.fail();
    });
}

} // namespace qor
