#pragma once
// The ways a run ends early, as the stages throw them and main reports
// them. Apart from the console, so that a module can fail without printing.

#include <stdexcept>
#include <string>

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

// A request the launcher turns down before it does anything of it (a wrong
// use of --again, a typed limit that names no host): main prints
// "playbook-launcher: <message>" and exits with the status given.
class Refusal : public std::runtime_error {
 public:
  Refusal(const std::string& message, int status) : std::runtime_error(message), m_status(status) {}
  int status() const noexcept { return m_status; }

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
