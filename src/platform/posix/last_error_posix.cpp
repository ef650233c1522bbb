// The POSIX errors that the backend's Windows numbers stand for, to give those numbers the
// system's words. The numbers themselves live in libqelsys (posix/sys/last_error_sys.cpp).
#include <cerrno>
#include <cstring>

#include "platform/last_error.h"

namespace platform {

std::string ErrorText(uint32_t error) {
  static const struct {
    uint32_t windows;
    int posix;
  } kStandsFor[] = {
      {2, ENOENT},      {3, ENOENT},       {5, EACCES},         {6, EBADF},   {8, ENOMEM},
      {13, EINVAL},     {21, EAGAIN},      {31, EIO},           {87, EINVAL}, {109, EPIPE},
      {123, EINVAL},    {126, ENOENT},     {193, ENOEXEC},      {231, EBUSY}, {233, ENOTCONN},
      {995, ECANCELED}, {1460, ETIMEDOUT}, {10048, EADDRINUSE},
  };
  for (const auto& entry : kStandsFor) {
    if (entry.windows == error) {
      char buffer[256];
      // GNU strerror_r: the message, in `buffer` or a static string.
      return ::strerror_r(entry.posix, buffer, sizeof buffer);
    }
  }
  return "error " + std::to_string(error);
}

}  // namespace platform
