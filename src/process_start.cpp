/*
 * Cuts one number out of a process's stat line, turning a failed open, read or parse into nullopt.
 */
#include "process_start.hpp"

#include <fcntl.h>

#include <exception>
#include <sstream>
#include <string>

#include "fd.hpp"
#include "file_io.hpp"

std::optional<long long> process_start_ticks(pid_t pid) {
  const Fd fd(::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  std::string stat;
  if (!fd || read_all(fd.get(), stat) != ReadAll::done) return std::nullopt;
  const auto close_paren = stat.rfind(')');  // the name may hold blanks and parentheses
  if (close_paren == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close_paren + 1));
  // Each extraction overwrites it: twenty reads, i from 3 to 22, leave field 22 here.
  std::string field;
  // Fields 3..21 come first after the command name.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  // A line that ends early fails here, before a wrong field is converted.
  if (!fields) return std::nullopt;
  try {
    return std::stoll(field);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}
