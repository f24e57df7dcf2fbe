// The board daemon's control socket (DIR/run/ctl.sock, /run/vboard/ctl.sock
// inside): one SOCK_SEQPACKET message per request or answer, each a list of
// strings; descriptors travel with SCM_RIGHTS.
#pragma once

#include <string>
#include <vector>

namespace vboard {

inline constexpr const char *kCtlSocketName = "ctl.sock";
inline constexpr size_t kCtlMaxMessage = 65536;

std::string pack(const std::vector<std::string> &fields);
bool unpack(const std::string &msg, std::vector<std::string> *fields);

// Connects to a control socket; -1 with errno when nobody answers.
int ctl_connect(const std::string &path);
// Sends one message (with descriptors); false on failure.
bool ctl_send(int fd, const std::vector<std::string> &fields, const std::vector<int> &fds = {});
// Receives one message; false at the end of the connection or on error.
// Descriptors that came with it are appended to `fds` when given (else closed).
bool ctl_recv(int fd, std::vector<std::string> *fields, std::vector<int> *fds = nullptr);
// One request, one answer: {"0"|"rc", text...}; false when the daemon is gone.
bool ctl_call(const std::string &path, const std::vector<std::string> &request, std::vector<std::string> *answer);

}  // namespace vboard
