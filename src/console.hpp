#pragma once
// Console conventions shared by every stage: how lists are printed, how a
// line reaches the terminal, and the three ways a run can end early.

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// "['a', 'b']"; "[]" for an empty list. Inside an item a backslash and a
// single quote are escaped with a backslash, and control characters are
// written as \n, \t, \r or \xHH, so every printed list reads back unambiguously.
std::string render_list(const std::vector<std::string>& items);

// Writes one line to standard output and flushes it, so it is on the
// terminal before the next stage begins.
void print_line(std::string_view line);

// A condition a stage checks itself ("Vault authentication failed"): main
// prints the message alone on standard error and exits with status 1.
class FatalStop : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The operator ended the run on purpose (a cancel, an empty host limit):
// main exits with the status given, printing nothing.
class QuietExit : public std::exception {
 public:
  explicit QuietExit(int status) : m_status(status) {}
  int status() const noexcept { return m_status; }
  const char* what() const noexcept override { return "quiet exit"; }

 private:
  int m_status;
};

// Every other failure a stage cannot recover from. The message says what was
// asked and what came back, never a secret; main prints it as
// "playbook-launcher: <message>" and exits with status 1.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Overwrites a secret's bytes before the string lets go of its buffer.
void wipe_secret(std::string& secret) noexcept;
