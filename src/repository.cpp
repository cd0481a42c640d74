#include "repository.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "address.hpp"
#include "console.hpp"
#include "errors.hpp"
#include "file_trust.hpp"
#include "git_command.hpp"
#include "utf8.hpp"
#include "working_copy_lock.hpp"

namespace fs = std::filesystem;

namespace {

// Changes that will run with the playbook: tracked files modified, and
// untracked entries under roles/ or at the top beside all.yml.
bool counts_as_local_change(std::string_view record) {
  // "XY PATH"; anything else is a line of Git's own on its standard error.
  if (record.size() < 4 || record[2] != ' ') return false;
  const std::string_view code = record.substr(0, 2);
  if (code == "!!") return false;
  if (code != "??") return true;
  const std::string_view path = record.substr(3);
  const auto slash = path.find('/');
  return path.rfind("roles/", 0) == 0 || slash == std::string_view::npos || slash + 1 == path.size();
}

// The changes of `git status --porcelain=v1 -z` output (cut to its end when
// it reached `kept` bytes) that will run with the playbook: their paths, in
// Git's order, and whether the output was cut (there may be more).
LocalChanges local_changes_of(std::string_view output, std::size_t kept) {
  LocalChanges changes;
  changes.cut = output.size() >= kept;
  // A rename's second path; and with the output cut to its end, the first record may be a fragment.
  bool skip_next = changes.cut;
  for (std::string_view rest = output; !rest.empty();) {
    const auto end = rest.find('\0');
    const std::string_view record = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (skip_next) {
      skip_next = false;
      continue;
    }
    skip_next = record.size() > 1 && (record[0] == 'R' || record[0] == 'C');
    if (counts_as_local_change(record)) changes.paths.emplace_back(record.substr(3));
  }
  // A last record cut short is no path.
  if (changes.cut && !changes.paths.empty() && !output.empty() && output.back() != '\0') changes.paths.pop_back();
  return changes;
}

bool exists_at(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

// The directory holding `absolute`; a last `..` is left for the system to
// resolve, as it is in the path itself.
fs::path parent_of(const fs::path& absolute) {
  if (absolute.filename() == "..") return absolute / "..";
  const fs::path parent = absolute.parent_path();
  return parent.empty() ? fs::path("/") : parent;
}

// A failed clone leaves the directory it was given, emptied; gone, the next
// run clones again instead of taking the empty directory for a working copy.
// A killed clone may have left files: those are Git's own, and go too.
void remove_failed_clone(const fs::path& dir) {
  std::error_code ec;
  if (::rmdir(dir.c_str()) != 0 && errno == ENOTEMPTY && fs::exists(dir / ".git", ec)) fs::remove_all(dir, ec);
}

// One sync of CLONE_DIR: the settings it follows, the Git commands it runs.
class Sync {
 public:
  Sync(const Settings& settings, const Programs& programs, const std::string& token)
      : m_settings(settings),
        m_dir(settings.CLONE_DIR),
        m_absolute(settings.working_copy),
        m_shown(m_dir.string()),
        m_token(token),
        m_git(programs.git, settings.GIT_TIMEOUT) {}

  SyncedCopy run();

 private:
  std::string with_setting(std::string_view text, std::string_view name) const {
    return m_settings.sources.with_setting(text, name);
  }

  void resolve();
  void check_branch_name() const;
  void check_directories_above() const;
  [[noreturn]] void refuse_above(const UntrustedDirectory& bad) const;
  void check_working_copy_trust() const;
  void check_resolved_copy() const;
  void check_tree() const;
  bool make_clone_dir() const;
  void clone() const;

  // The update's steps, in order.
  void update() const;
  ChildResult in_copy(std::vector<std::string> args, std::optional<GitCredentials> credentials = std::nullopt) const;
  std::string check_top_level() const;
  std::string check_origin() const;
  bool check_out_branch(const std::string& head, const std::string& origin_url) const;  // whether it fetched
  void pull(const std::string& origin_url) const;
  void follow_rewritten_branch(const std::string& pull_reason) const;
  std::vector<std::string> own_commits(std::size_t count) const;
  std::optional<LocalChanges> local_changes() const;  // none when Git cannot tell
  bool warn_of_local_changes() const;  // whether there are some
  Revision read_revision() const;

  const Settings& m_settings;
  const fs::path m_dir;
  const fs::path& m_absolute;  // m_dir made absolute once, at start-up
  const std::string m_shown;
  const std::string& m_token;
  fs::path m_canonical;        // CLONE_DIR, links resolved once: all that follows works there
  std::error_code m_unresolved;  // why it could not be resolved (a link that leads nowhere)
  GitSession m_git;
};

// The one resolution of CLONE_DIR: what the checks judge is what Git, the
// listings and the playbook use, whatever a link on the way leads to later.
void Sync::resolve() {
  m_canonical = fs::canonical(m_absolute, m_unresolved);
  if (m_unresolved) m_canonical = m_absolute;
}

// A name Git itself would refuse as a branch never reaches clone or checkout.
void Sync::check_branch_name() const {
  const std::string& branch = m_settings.GITLAB_BRANCH;
  // Run outside any repository: inside one, "@{-1}" would name the previous branch.
  const ChildResult r = m_git.run({{"check-ref-format", "--branch", branch}, std::nullopt, std::nullopt, "/"});
  const std::vector<std::string> lines = lines_of(r.output);
  if (r.shell_status() != 0 || lines.size() != 1 || lines[0] != branch)
    throw Failure(with_setting("branch '" + branch + "'", "GITLAB_BRANCH") + " is not a valid branch name: " +
                  git_reason(r));
}

// Whoever can change a directory above the working copy can put another
// tree in its place, even after the checks: every directory from / down
// must be root's or the operator's, and writable by no one else unless its
// sticky bit keeps them from renaming the entries of others (as in /tmp).
void Sync::check_directories_above() const {
  const fs::path& absolute = m_absolute;
  if (const std::optional<UntrustedDirectory> bad = untrusted_ancestor(absolute)) refuse_above(*bad);
}

void Sync::refuse_above(const UntrustedDirectory& bad) const {
  std::error_code ec;
  const fs::path holding = parent_of(fs::weakly_canonical(m_absolute, ec));
  const std::string which = bad.link               ? bad.path.string() + ", a link on the way to it"
                            : bad.path == holding ? "the directory holding it, " + bad.path.string()
                                                  : bad.path.string() + ", a directory above it";
  throw Failure("refusing the working copy in " + with_setting(m_shown, "CLONE_DIR") + ": " + which +
                ", cannot be trusted: " + bad.reason + " (" + bad.owner_and_mode() + "); " +
                (bad.link ? "set CLONE_DIR to a path without it, or have the link removed"
                          : "choose a CLONE_DIR below directories that only you or root can change"));
}

// Git, the playbook and Ansible run what the working copy holds: nobody but
// the operator may be able to change it. Checked before any Git command
// runs in it. A CLONE_DIR that is a link counts as its target, and the link
// itself must be the operator's (or root's).
void Sync::check_working_copy_trust() const {
  const std::string refusing = "refusing the working copy in " + with_setting(m_shown, "CLONE_DIR");
  const fs::path& absolute = m_absolute;
  struct stat st {};
  if (::lstat(absolute.c_str(), &st) != 0)
    throw Failure("cannot examine CLONE_DIR " + m_shown + ": " + std::strerror(errno));
  check_directories_above();  // a link's own directory, and those of where it leads
  if (S_ISLNK(st.st_mode)) {
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
      throw Failure(refusing + ": it is a link owned by uid " + std::to_string(st.st_uid));
    if (m_unresolved)
      throw Failure(with_setting(m_shown, "CLONE_DIR") + " is not a Git working copy: it is a link that leads nowhere (" +
                    m_unresolved.message() + ")");
  }
  check_resolved_copy();
}

// The resolved path itself, all that is used from here on: after a clone,
// what Git made there is judged again without looking at the links.
void Sync::check_resolved_copy() const {
  // The directories above it, as the links led when it was resolved.
  if (m_canonical != m_absolute)
    if (const std::optional<UntrustedDirectory> bad = untrusted_ancestor(m_canonical)) refuse_above(*bad);
  // Git makes files all through it: its default ACL counts too.
  if (const std::optional<UntrustedDirectory> bad =
          untrusted_place(m_canonical, /*root_may_own=*/false, /*sticky_is_enough=*/false, /*makes_files=*/true))
    throw Failure("refusing the working copy in " + with_setting(m_shown, "CLONE_DIR") + ": " + bad->reason);
}

// Git runs the hooks in .git, and Ansible what the tree holds: nothing in
// them may be another user's to change (a clone made under umask 022
// passes). A .git that is no directory of its own (a linked worktree's
// file) keeps its hooks and configuration somewhere unchecked.
void Sync::check_tree() const {
  const std::string refusing = "refusing the working copy in " + with_setting(m_shown, "CLONE_DIR");
  const fs::path& real = m_canonical;
  struct stat st {};
  if (m_unresolved || ::stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;  // no working copy: Git says so
  if (::lstat((real / ".git").c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    throw Failure(refusing + ": its .git is " + (S_ISLNK(st.st_mode) ? "a link" : "a file, as in a linked worktree") +
                  ", so its hooks and configuration live elsewhere; use a clone of its own as CLONE_DIR");
  if (const std::optional<UntrustedDirectory> bad = untrusted_in_tree(real))
    throw Failure(refusing + ": " + bad->path.string() + " in it cannot be trusted: " + bad->reason +
                  (bad->mode != 0 ? " (" + bad->owner_and_mode() + ")" : "") +
                  "; make all of it yours and writable by you alone (chown -R, chmod -R go-w, setfacl -bR), "
                  "or remove " + m_shown + " to clone again");
}

// The clone goes into a directory the launcher has just made itself, private
// to the operator (missing parents as mkdir -p makes them), so it can be
// locked before Git writes into it. False when something appeared there
// meanwhile: another run's clone, or someone else's directory, which is
// never used.
bool Sync::make_clone_dir() const {
  std::error_code ec;
  const fs::path& absolute = m_absolute;
  const fs::path parent = parent_of(absolute);
  check_directories_above();  // nothing is made inside a directory someone else can change
  fs::create_directories(parent, ec);
  if (ec) throw Failure("cannot create " + parent.string() + " for CLONE_DIR: " + ec.message());
  check_directories_above();  // and what was made, under the operator's umask
  // CLONE_DIR and all Git makes in it would inherit a default ACL.
  if (const std::optional<UntrustedDirectory> bad =
          untrusted_place(fs::weakly_canonical(parent, ec), /*root_may_own=*/true, /*sticky_is_enough=*/true,
                          /*makes_files=*/true))
    refuse_above(*bad);
  if (::mkdir(absolute.c_str(), 0700) == 0) return true;
  if (errno == EEXIST) return false;
  throw Failure("cannot create " + with_setting(m_shown, "CLONE_DIR") + ": " + std::strerror(errno));
}

void Sync::clone() const {
  const std::string& url = m_settings.GITLAB_URL;
  // A full clone: every branch, full history, the branch checked out tracking
  // origin/<branch>, origin recorded as given (the token is never in it).
  // The directory exists (and is locked) already; Git clones into it empty.
  ChildResult r;
  {
    const auto target = m_git.clone_target(m_canonical);
    try {
      r = m_git.run({{"clone", "--branch=" + m_settings.GITLAB_BRANCH, "--", url, m_canonical.string()},
                     credentials_for(url, m_settings.GITLAB_USER, m_token), std::nullopt, std::nullopt, &m_token});
    } catch (...) {
      remove_failed_clone(m_canonical);
      throw;
    }
  }
  if (r.shell_status() != 0) {
    remove_failed_clone(m_canonical);
    std::string message = "git clone of " + with_setting(redact_address(url), "GITLAB_URL") + " failed: " + git_reason(r);
    mask_secret(message, m_token);
    throw Failure(message);
  }
  check_resolved_copy();  // nothing runs from it before this
}

ChildResult Sync::in_copy(std::vector<std::string> args, std::optional<GitCredentials> credentials) const {
  GitCall call = working_copy_call(m_canonical, std::move(args));
  call.credentials = std::move(credentials);
  call.secret = &m_token;
  return m_git.run(call);
}

// The top Git reports must be CLONE_DIR itself (core.worktree could point
// elsewhere). The same call names the checked-out branch, which it returns
// ("" for an unborn HEAD, when it exits with 1 after the top-level line).
std::string Sync::check_top_level() const {
  const ChildResult top = in_copy({"rev-parse", "--show-toplevel", "--symbolic-full-name", "--verify", "-q", "HEAD"});
  const std::vector<std::string> lines = lines_of(top.output);
  const int status = top.shell_status();
  if ((status != 0 && status != 1) || lines.empty() || lines.size() < (status == 0 ? 2u : 1u))
    throw Failure(with_setting(m_shown, "CLONE_DIR") + " is not a Git working copy: " + git_reason(top));
  const std::string toplevel = status == 0 ? lines[lines.size() - 2] : lines.back();
  std::error_code ec;
  if (fs::weakly_canonical(toplevel, ec) != m_canonical)
    throw Failure(m_shown + " is not the top of a Git working copy (its top is " + toplevel + ")");
  return status == 0 ? lines.back() : "";
}

// origin's address, warned of when it is not GITLAB_URL or records a password.
std::string Sync::check_origin() const {
  const ChildResult remote = in_copy({"remote", "get-url", "origin"});
  const std::vector<std::string> lines = lines_of(remote.output);
  if (remote.shell_status() != 0 || lines.empty())
    throw Failure("working copy in " + with_setting(m_shown, "CLONE_DIR") + " has no remote origin: " +
                  git_reason(remote));
  const std::string origin_url = lines.back();
  if (const std::optional<std::string> warning =
          origin_warning(origin_url, m_settings.GITLAB_URL, m_shown, m_settings.sources))
    warn(*warning);
  // Git sends a password recorded in the address instead of asking the
  // credential helper; the operator's configuration is theirs to change.
  if (address_has_password(origin_url))
    warn((m_dir / ".git" / "config").string() + " records origin with a password (" + redact_address(origin_url) +
         "): Git sends it instead of the GitLab token from Vault; remove it from the address");
  return origin_url;
}

// A branch the copy knows is checked out before the pull fetches; one it
// does not know is fetched first (made on the server after the last fetch),
// and then checked out already current, so no pull follows.
bool Sync::check_out_branch(const std::string& head, const std::string& origin_url) const {
  const std::string& branch = m_settings.GITLAB_BRANCH;
  const std::string local_ref = "refs/heads/" + branch;
  const std::string remote_ref = "refs/remotes/origin/" + branch;
  if (head == local_ref) return false;
  const auto known = [&] {
    const ChildResult refs = in_copy({"for-each-ref", "--format=%(refname)", local_ref, remote_ref});
    if (refs.shell_status() != 0)
      throw Failure("cannot list the branches of the working copy in " + m_shown + ": " + git_reason(refs));
    const std::vector<std::string> lines = lines_of(refs.output);
    return std::pair(std::find(lines.begin(), lines.end(), local_ref) != lines.end(),
                     std::find(lines.begin(), lines.end(), remote_ref) != lines.end());
  };
  auto [has_local, has_remote] = known();
  const bool fetched = !has_local && !has_remote;
  if (fetched) {
    const ChildResult fetch = in_copy({"fetch", "origin"}, credentials_for(origin_url, m_settings.GITLAB_USER, m_token));
    if (fetch.shell_status() != 0) {
      std::string message = "git fetch in " + m_shown + " failed: " + git_reason(fetch);
      mask_secret(message, m_token);
      throw Failure(message);
    }
    std::tie(has_local, has_remote) = known();
    if (!has_remote)
      throw Failure("origin " + redact_address(origin_url) + " has no " +
                    with_setting("branch '" + branch + "'", "GITLAB_BRANCH"));
  }
  std::vector<std::string> args;
  if (has_local)
    args = {"switch", "--no-guess", "--end-of-options", branch};
  else
    args = {"switch", "--create=" + branch, "--track", "--end-of-options", "origin/" + branch};
  const ChildResult checkout = in_copy(args);
  if (checkout.shell_status() != 0)
    throw Failure("git checkout of branch '" + branch + "' in " + m_shown + " failed: " + git_reason(checkout));
  return fetched;
}

// `git pull origin` fetches from origin and, with no refspec given, merges
// the branch's configured upstream only when that upstream lives on origin;
// otherwise it fails with Git's reason, as does a branch with no upstream.
// Plain `git pull` would follow an upstream on some other remote.
void Sync::pull(const std::string& origin_url) const {
  const ChildResult pull = in_copy({"pull", "origin"}, credentials_for(origin_url, m_settings.GITLAB_USER, m_token));
  if (pull.shell_status() != 0) {
    std::string reason = git_reason(pull);
    mask_secret(reason, m_token);
    follow_rewritten_branch(reason);
  }
}

// After a failed pull: when the branch and origin's have diverged and every
// commit of the branch was once on origin (a force push there), the branch
// moves to origin's with a warning; with commits or changes of its own, the
// run stops naming them. Any other failure is the pull's, with Git's reason.
void Sync::follow_rewritten_branch(const std::string& pull_reason) const {
  const std::string& branch = m_settings.GITLAB_BRANCH;
  const std::string upstream = "refs/remotes/origin/" + branch;
  const std::string shown_upstream = "origin/" + branch;
  const ChildResult sides = in_copy({"rev-list", "--left-right", "--count", "HEAD..." + upstream, "--"});
  const std::vector<std::string> counts = lines_of(sides.output);
  std::size_t own = 0;
  std::size_t theirs = 0;
  if (sides.shell_status() != 0 || counts.empty() ||
      std::sscanf(counts.back().c_str(), "%zu %zu", &own, &theirs) != 2 || own == 0 || theirs == 0)
    throw Failure("git pull in " + m_shown + " failed: " + pull_reason);

  // "FULL SHORT" of HEAD, then of origin's branch.
  const ChildResult ids = in_copy({"show", "--no-patch", "--no-show-signature", "--no-color", "--format=%H %h", "HEAD",
                                   upstream, "--"});
  const std::vector<std::string> lines = lines_of(ids.output);
  std::vector<std::string_view> id;
  if (ids.shell_status() == 0 && lines.size() == 2)
    for (const std::string& line : lines)
      for (std::string_view field : split_at(line, ' ')) id.push_back(field);
  // HEAD is its own fork point when origin's reflog once held it: no commit of its own.
  const ChildResult fork = in_copy({"merge-base", "--fork-point", upstream, "HEAD"});
  const std::vector<std::string> fork_point = lines_of(fork.output);
  const bool rewritten = id.size() == 4 && fork.shell_status() == 0 && !fork_point.empty() && fork_point.back() == id[0];
  const std::optional<LocalChanges> changes = local_changes();
  const bool unchanged = changes && changes->paths.empty() && !changes->cut;
  if (rewritten && unchanged) {
    const ChildResult reset = in_copy({"reset", "--quiet", "--keep", upstream, "--"});
    if (reset.shell_status() != 0)
      throw Failure("git reset --keep " + shown_upstream + " in " + m_shown + " failed: " + git_reason(reset));
    warn("origin rewrote " + branch + ": the working copy moves from " + std::string(id[1]) + " to " +
         std::string(id[3]) + " (the old commits are no longer on the server)");
    return;
  }
  const std::string drop = "git -C " + m_shown + " reset --hard " + shown_upstream;
  if (rewritten)  // nothing of its own but the changes
    throw Failure("origin rewrote " + branch + ", and the working copy in " + m_shown + " has local changes: " +
                  (changes ? changed_paths_text(*changes) : "Git cannot tell which") +
                  "; commit and push them, or drop them with " + drop);
  constexpr std::size_t k_named = 5;
  std::string text = render_list(own_commits(k_named));
  if (own > k_named) text += " and " + std::to_string(own - k_named) + " more";
  throw Failure(branch + " in the working copy in " + m_shown + " and " + shown_upstream + " have diverged, with " +
                (own == 1 ? "1 commit" : std::to_string(own) + " commits") + " of its own: " + text +
                (own == 1 ? "; push it, or drop it with " : "; push them, or drop them with ") + drop);
}

// "SHORT-ID SUBJECT" of the branch's newest `count` commits that origin's lacks.
std::vector<std::string> Sync::own_commits(std::size_t count) const {
  const ChildResult log = in_copy({"log", "-z", "--no-show-signature", "--no-color", "--format=%h %s",
                                   "--max-count=" + std::to_string(count),
                                   "refs/remotes/origin/" + m_settings.GITLAB_BRANCH + "..HEAD", "--"});
  if (log.shell_status() != 0) return {};
  std::vector<std::string> commits;
  for (std::string_view commit : split_at(log.output, '\0')) {
    if (!commit.empty() && commit.back() == '\n') commit.remove_suffix(1);
    if (!commit.empty()) commits.emplace_back(commit);
  }
  return commits;
}

std::optional<LocalChanges> Sync::local_changes() const {
  const ChildResult status = in_copy({"status", "--porcelain=v1", "-z", "--untracked-files=normal"});
  if (status.shell_status() != 0) {
    warn("cannot check the working copy in " + m_shown + " for local changes: " + git_reason(status));
    return std::nullopt;
  }
  return local_changes_of(status.output, k_git_output_kept);
}

bool Sync::warn_of_local_changes() const {
  const std::optional<LocalChanges> found = local_changes();
  if (!found) return false;
  const LocalChanges& changes = *found;
  if (changes.paths.empty() && !changes.cut) return false;
  warn("the working copy in " + m_shown +
       " has local changes (tracked files changed, or untracked files under roles/ or beside all.yml): " +
       changed_paths_text(changes) + "; they will run with the playbook");
  return true;
}

Revision Sync::read_revision() const {
  // Fields apart by NUL, which no name or subject holds.
  const ChildResult log = in_copy({"log", "-1", "--no-show-signature", "--no-color",
                                   "--format=%H%x00%h%x00%ct%x00%an%x00%s", "HEAD", "--"});
  const std::vector<std::string_view> fields =
      split_at(std::string_view(log.output).substr(0, log.output.find('\n')), '\0');
  if (log.shell_status() != 0 || fields.size() != 5 || fields[0].empty())
    throw Failure("cannot read the checked-out commit of the working copy in " + m_shown + ": " + git_reason(log));
  Revision revision;
  revision.branch = m_settings.GITLAB_BRANCH;
  revision.commit = fields[0];
  revision.short_id = fields[1];
  revision.date = utc_minute(std::string(fields[2]));
  revision.author = fields[3];
  revision.subject = fields[4];
  return revision;
}

void Sync::update() const {
  const std::string head = check_top_level();
  const std::string origin_url = check_origin();
  if (!check_out_branch(head, origin_url)) pull(origin_url);
}

SyncedCopy Sync::run() {
  const bool exists = exists_at(m_dir);
  if (exists) resolve();
  std::error_code ec;
  // Anything but a directory is no working copy; the update says so.
  WorkingCopyLock lock =
      exists && fs::is_directory(m_canonical, ec) ? WorkingCopyLock::take(m_canonical, m_dir) : WorkingCopyLock();
  print_line(exists ? "Updating repository..." : "Cloning repository...");
  if (exists) {
    check_working_copy_trust();
    check_tree();
  }
  check_branch_name();
  SyncedCopy synced;
  if (exists) {
    update();
  } else {
    const bool made = make_clone_dir();
    resolve();  // the directory just made, or what appeared there
    lock = WorkingCopyLock::take(m_canonical, m_dir);  // another run's clone: refused, naming that run
    if (!made)
      throw Failure(with_setting(m_shown, "CLONE_DIR") +
                    " appeared while the launcher was about to clone into it: it was made by someone else; "
                    "nothing was cloned");
    check_working_copy_trust();
    clone();
    lock.add_git_lock(m_canonical, m_dir);  // the one a later run locks
  }
  synced.working_copy = m_canonical;
  // What will run, then what differs from it.
  synced.revision = read_revision();
  note(revision_line(synced.revision));
  if (exists) synced.local_changes = warn_of_local_changes();
  synced.lock = std::move(lock);
  return synced;
}

}  // namespace

LocalChanges local_changes_in(std::string_view status_output) {
  return local_changes_of(status_output, k_git_output_kept);
}

std::string changed_paths_text(const LocalChanges& changes) {
  constexpr std::size_t k_named = 5;
  const std::size_t named = std::min(changes.paths.size(), k_named);
  if (named == 0) return changes.cut ? "more than can be named" : "";
  std::string text = render_list(std::vector<std::string>(changes.paths.begin(), changes.paths.begin() + named));
  const std::size_t more = changes.paths.size() - named;
  if (more > 0) text += " and " + std::to_string(more) + " more";
  if (changes.cut) text += " and more";
  return text;
}

std::string utc_minute(const std::string& seconds) {
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(seconds.c_str(), &end, 10);
  if (seconds.empty() || *end != '\0' || errno != 0) return "?";
  const std::time_t t = static_cast<std::time_t>(value);
  std::tm tm {};
  if (!::gmtime_r(&t, &tm)) return "?";
  char out[32];
  if (std::strftime(out, sizeof out, "%Y-%m-%d %H:%M", &tm) == 0) return "?";
  return out;
}

std::string revision_line(const Revision& revision) {
  return revision.branch + " at " + revision.short_id + " (" + revision.date + ", " + revision.author +
         "): " + revision.subject;
}

std::optional<std::string> origin_warning(const std::string& origin_url, const std::string& url,
                                          const std::string& clone_dir, const SettingSources& sources) {
  if (address_for_comparing(origin_url) == address_for_comparing(url)) return std::nullopt;
  std::string warning = "the working copy in " + clone_dir + " pulls from its origin " + redact_address(origin_url) +
                        ", not from " + sources.with_setting(redact_address(url), "GITLAB_URL") +
                        "; the new address takes effect only once " + sources.with_setting(clone_dir, "CLONE_DIR") +
                        " is removed";
  const bool https = address_scheme(origin_url) == "https";
  if (https && (address_scheme(url) != "https" || address_server(origin_url) != address_server(url)))
    warning += "; the GitLab token goes to " + address_host(origin_url) + ", origin's host";
  return warning;
}

SyncedCopy clone_or_update_repo(const Settings& settings, const Programs& programs, const std::string& token) {
  const std::string& url = settings.GITLAB_URL;
  // A line break would let the token add lines of its own to the credential answer.
  if (token.find_first_of("\r\n", 0) != std::string::npos || token.find('\0') != std::string::npos)
    throw Failure("the GitLab token holds a line break or NUL character");
  // A clone would record it in CLONE_DIR/.git/config, and Git would send it instead of the token.
  if (address_has_password(url))
    throw Failure("GITLAB_URL " + redact_address(url) +
                  " holds a password: remove it from the address; the GitLab token comes from Vault");
  // Git finds its transports by the scheme as written: "HTTPS://" would end
  // in "'remote-HTTPS' is not a git command".
  if (const std::string scheme = address_scheme(url); url.compare(0, scheme.size(), scheme) != 0)
    throw Failure("GITLAB_URL " + redact_address(url) + ": Git takes the scheme in lower case only: write " + scheme +
                  "://");
  return Sync(settings, programs, token).run();
}

std::optional<std::size_t> commits_after(const Settings& settings, const Programs& programs,
                                         const fs::path& working_copy, const std::string& ancestor,
                                         const std::string& commit) {
  // The record is a file: only a full object name reaches Git's command line.
  const auto object_name = [](const std::string& name) {
    return (name.size() == 40 || name.size() == 64) && name.find_first_not_of("0123456789abcdef") == std::string::npos;
  };
  if (!object_name(ancestor) || !object_name(commit)) return std::nullopt;
  const GitSession git(programs.git, settings.GIT_TIMEOUT);
  // Commits on each side: none on the ancestor's side when `commit` descends from it.
  const ChildResult sides =
      git.run(working_copy_call(working_copy, {"rev-list", "--left-right", "--count", ancestor + "..." + commit, "--"}));
  const std::vector<std::string> counts = lines_of(sides.output);
  std::size_t own = 0;
  std::size_t later = 0;
  if (sides.shell_status() != 0 || counts.size() != 1 || std::sscanf(counts[0].c_str(), "%zu %zu", &own, &later) != 2 ||
      own != 0)
    return std::nullopt;
  return later;
}
