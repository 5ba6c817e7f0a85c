// Watching a file for a view that follows it.
#pragma once
#include <string>

namespace view {

// Watches a file that is replaced by a rename (the simulated monitor's state,
// a model the tool saves) through its folder, for the file's creation,
// replacement and removal.  fd() is readable when something happened; drain() empties it
// and says whether the event was about our file.  A folder that does not
// exist yet, or that is removed while watched (a demo folder made afresh),
// is no error: watching() is false until rearm() finds the folder again.
// The folder is followed by its path: the folder's own parent is watched for
// its name, so that a folder removed while some process still works in it,
// and made again, is watched anew at once.
class FileWatch {
public:
    explicit FileWatch(const std::string& path);
    ~FileWatch();
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;

    bool ok() const { return fd_ >= 0; }
    const std::string& error() const { return error_; }
    int fd() const { return fd_; }
    bool watching() const { return wd_ >= 0; }
    bool rearm();
    bool drain();

private:
    void follow_path();

    int fd_ = -1;
    int wd_ = -1;         // the folder
    int parent_wd_ = -1;  // the folder's parent, for the folder's name
    std::string folder_;
    std::string name_;
    std::string parent_;       // empty: the folder has no parent to watch ("." or "/")
    std::string folder_name_;  // the folder's name in parent_
    std::string error_;
};

}  // namespace view
