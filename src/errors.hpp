#pragma once
// The three ways a run ends early, as the stages throw them and main reports
// them. Apart from the console, so that a module can fail without printing.

#include <stdexcept>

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
