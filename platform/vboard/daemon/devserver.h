// The board daemon's device sockets: one listening Unix socket per device
// node of the kernel stand-in at /dev/<name> in the sandbox, one thread per
// connection serving a program's requests on its open file.
#pragma once

#include <memory>
#include <string>

namespace vboard {

class DeviceServer {
public:
    explicit DeviceServer(std::string dev_dir);
    ~DeviceServer();
    void node_created(const std::string &name);
    void node_removed(const std::string &name);
    // Open files of the node (a module with open files is not unloaded).
    int open_files(const std::string &name) const;
    int open_files_total() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace vboard
