/*
 * Feeds inventory texts and files to the reader and compares the hosts, warnings and flags it
 * returns with literal values. Text in memory goes through list_inventory_hosts and files on disk
 * through read_inventory_file; the tests of limits then hand a listing on to match_limit. Much of
 * it is tables of rows run in a loop, with a trace that names the row, so a new case is usually a
 * new row. Warnings are mostly compared whole, so a change of wording or of a reported position
 * shows up here. Further down come time bounds for costly inputs, the committed fixtures, and
 * direct checks of the scalar and word character helpers.
 */
#include "inventory.hpp"
#include "python_text.hpp"
#include "yaml_scalar.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace {

using test_support::TempDir;
using Hosts = std::vector<std::string>;

// The blank goes in front of an item once `out` holds text, so {"a", "b"} gives "a b" and an empty
// list gives "". The border between names is not kept: a host called "quoted host" reads as two
// words in an expected listing.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : " ") + item;
  return out;
}

// The pattern lands unquoted as a YAML key with an empty value, so it must be text that YAML takes
// as a plain key. all_hosts("h1") gives a group `all` whose one host is h1.
std::string all_hosts(const std::string& pattern) { return "all:\n  hosts:\n    " + pattern + ":\n"; }

// Every expected listing below is what ansible-core 2.14 printed for the same text.
struct Case {
  const char* why;
  // Being a C string, the text ends at its first zero byte, so a row cannot hold one.
  const char* text;
  // The host names in listing order with one blank between them, as joined() writes them; "" means
  // that no host is expected.
  const char* want;
};

// `allowed` does not look at the warnings at all, so it passes with or without them; `none`
// demands an empty list.
enum class Warnings { allowed, none };

// Each text lists the hosts `want` names, in its order.
void expect_hosts(std::span<const Case> cases, Warnings warnings) {
  for (const Case& c : cases) {
    // The trace adds the row's reason to a failure message; without it a failure inside the loop
    // would not tell which row it came from.
    SCOPED_TRACE(c.why);
    const InventoryListing listing = list_inventory_hosts(c.text);
    EXPECT_EQ(joined(listing.hosts), c.want);
    if (warnings == Warnings::none) {
      // Comparing with an empty vector instead of calling empty() makes a failure print the
      // warnings that were there.
      EXPECT_EQ(listing.warnings, std::vector<std::string>{});
    }
  }
}

TEST(InventoryOrder, MatchesAnsibleListing) {
  // In the first row `all` gives b and x, then its child web gives a and again b, which is already
  // listed: "b x a". In the ungrouped row, host a is also in web2, so it leaves its place under
  // ungrouped and appears where web2 comes: "u1 w0 a".
  const Case k_cases[] = {
      {"hosts of `all` first, then its children in order",
       "all:\n  hosts:\n    b:\n    x:\n  children:\n    web:\n      hosts:\n        a:\n        b:\n", "b x a"},
      {"null, mapping and flow values", "all:\n  hosts:\n    h1:\n    h2: {ansible_host: 192.0.2.1}\n    h3: {}\n",
       "h1 h2 h3"},
      {"top-level groups join `all` after the children it names",
       "first:\n  hosts:\n    f1:\nall:\n  children:\n    inner:\n      hosts:\n        i1:\n", "i1 f1"},
      {"a group used before it is defined", "all:\n  children:\n    web:\nweb:\n  hosts:\n    w1:\n    w2:\n",
       "w1 w2"},
      {"a host in several groups is listed once",
       "all:\n  children:\n    a:\n      hosts: {h1: , h2: }\n    b:\n      hosts: {h2: , h3: , h1: }\n", "h1 h2 h3"},
      {"ungrouped keeps only hosts without a real group",
       "all:\n  children:\n    ungrouped:\n      hosts:\n        a:\n        u1:\n    web0:\n      hosts:\n        w0:\n"
       "    web2:\n      hosts:\n        a:\n",
       "u1 w0 a"},
      {"children three levels deep on one branch",
       "all:\n  children:\n    p:\n      hosts: {p1: }\n      children:\n        q:\n          children:\n"
       "            r:\n              hosts: {r1: }\n          hosts: {q1: }\n",
       "p1 q1 r1"},
      {"a duplicated top-level key keeps its place and takes its last value",
       "web:\n  hosts:\n    w1:\ndb:\n  hosts:\n    d1:\nweb:\n  hosts:\n    w2:\n", "w2 d1"},
      {"merge keys: merged entries first, own keys win",
       "base: &b\n  hosts:\n    m1:\nweb:\n  <<: *b\n  hosts:\n    w1:\n", "m1 w1"},
      {"a sequence of merges: the earlier mapping wins",
       "g:\n  <<: [{hosts: {s1: }}, {hosts: {s2: }}]\n", "s1"},
      {"an aliased hosts mapping", "a:\n  hosts: &h {x1: , x2: }\nb:\n  hosts: *h\n", "x1 x2"},
      {"sections given as one string", "all:\n  children:\n    p:\n      children: c\n    c:\n      hosts: solo\n",
       "solo"},
      {"empty-looking host values count as no variables", "all:\n  hosts:\n    a: 0\n    b: ''\n    c: []\n    d: ~\n",
       "a b c d"},
      {"vault and other tags in vars",
       "all:\n  vars:\n    s: !vault |\n      $ANSIBLE_VAULT;1.1;AES256\n      6231\n    u: !unsafe '{{ x }}'\n"
       "    b: !!binary aGVsbG8=\n  hosts:\n    t1:\n      pw: !vault abc\n",
       "t1"},
      {"a quoted number is a host name", "all:\n  hosts:\n    '1234':\n    !!str 007:\n", "1234 007"},
      {"keys Ansible skips with a warning", "all:\n  children:\n    g:\n      foo: {x: 1}\n      bar: 3\n      hosts: {o1: }\n",
       "o1"},
      {"a group priority that int() accepts", "all:\n  vars:\n    ansible_group_priority: '5'\n  hosts:\n    h:\n", "h"},
      {"JSON is YAML", "{\"all\": {\"hosts\": {\"j1\": null}, \"children\": {\"g\": {\"hosts\": {\"j2\": {}}}}}}",
       "j1 j2"},
  };
  // Warnings are allowed because some of these texts are listed and still warn, such as the one
  // with a duplicated top-level key or the one with keys that are skipped.
  expect_hosts(k_cases, Warnings::allowed);
}

// Ansible walks levels below the first through an unordered set, so any
// interleaving is right there; ours takes the groups in the order reached.
TEST(InventoryOrder, DeepLevelsFollowFileOrder) {
  // The groups web, db and mon sit on the first level below `all`, and of these mon alone has a
  // host of its own. On the second level come web_a, web_b, db_a and mon_a.
  const char* text =
      "all:\n  hosts:\n    top:\n  children:\n    web:\n      children:\n        web_a:\n          hosts: {a1: , a2: }\n"
      "        web_b:\n          hosts: {b1: }\n    db:\n      children:\n        db_a:\n          hosts: {c1: }\n"
      "    mon:\n      hosts: {m0: }\n      children:\n        mon_a:\n          hosts: {m1: }\n";
  // A level is finished before the next one starts: `all` gives top, the first level gives m0,
  // then the second gives a1 a2 b1 c1 m1. A walk that went down each branch first would put m0
  // after c1.
  EXPECT_EQ(joined(list_inventory_hosts(text).hosts), "top m0 a1 a2 b1 c1 m1");
}

TEST(InventoryIni, ReadWhenYamlRefuses) {
  // In the second row h1 starts out ungrouped and is then named under [web] after h2, so it gives
  // up its first place: "h2 h1 d1". In the third, web and later are children of parent, so
  // parent's own p1 comes first and the hosts of the two children follow one level down.
  const Case k_cases[] = {
      {"plain host lines", "h1\nh2\n", "h1 h2"},
      {"ungrouped host in a group moves to the group's place", "h1\n[web]\nh2\nh1\n[db]\nd1\n", "h2 h1 d1"},
      {"children declared before the group, vars, comments, quotes, ports",
       "# c\n; c\ntop0 ansible_host=192.0.2.1\n[web]\nweb[01:02]:2222 u=x  # trailing\n\"quoted host\" a=b\n"
       "[web:vars]\nx=1\n[parent:children]\nweb\nlater\n[later]\nl1\n[parent]\np1\n[ungrouped]\nug1\n",
       "top0 ug1 p1 web01 web02 quoted host l1"},
      {"[all] and [all:children]", "u0\n[all]\na1\n[all:children]\nweb\n[web]\nw1\n", "a1 u0 w1"},
      {"group names are kept as written", "[web-1]\nw1\n[p:children]\nweb-1\n[p]\np1\n", "p1 w1"},
  };
  // No warning may be left here: the YAML reader's reason for refusing the text is dropped once
  // the INI reader has taken it.
  expect_hosts(k_cases, Warnings::none);
}

// Both readers' reasons, YAML's first, in one warning.
const std::string k_unreadable = "inventory could not be read as an inventory: as YAML, ";
// What the INI reader says of a first line such as "all:".
const std::string k_ini_colon = "; as INI, line 1: a host pattern ending in ':' (reserved for a port)";
// What libyaml says of a first line that INI syntax starts.
const std::string k_yaml_ini = "line 2, column 1: did not find expected <document start>; as INI, ";

TEST(InventoryBadFiles, OneWarningAndTheHostsReadBeforeTheError) {
  struct Bad {
    const char* why;
    const char* text;
    const char* want_hosts;
    // A std::string where the other fields are C strings, because the rows build it by joining
    // literals with the shared constants above.
    std::string want_warning;
  };
  // Lines and columns count from 1, byte offsets from 0. In the row with the control character the
  // first line takes bytes 0 to 4, the second 5 to 13, and four blanks and the `a` 14 to 18, so
  // the bad byte is number 19. In the row that stops mid-way, o1 and w1 stand before the bad range
  // in the text but are not listed; the count of 2 in the warning covers a1 and a2, the hosts that
  // are.
  const Bad k_cases[] = {
      {"YAML syntax error, INI refuses 'key:'", "all:\n  hosts:\n    a:\n   b: [\n", "",
       "line 4, column 4: while parsing a block mapping, did not find expected key" + k_ini_colon},
      {"a sequence at the top", "- a\n- b\n", "",
       "the top level is not a mapping; as INI, line 1: expected key=value host variable assignment"},
      {"unknown tag", "all:\n  hosts:\n    t1:\n      x: !custom value\n", "",
       "line 4, column 10: could not determine a constructor for the tag '!custom'" + k_ini_colon},
      {"undefined group in INI vars", "[web]\nw1\n[oops:vars]\nx=1\n", "",
       k_yaml_ini + "line 3: [oops:vars] names an undefined group"},
      {"undefined child in INI", "[web]\nw1\n[p:children]\nnothere\n", "",
       k_yaml_ini + "line 4: [p:children] names the undefined group 'nothere'"},
      {"YAML stops mid-way: the hosts already in `all` stay",
       "outside:\n  hosts:\n    o1:\nall:\n  hosts:\n    a1:\n    a2:\n  children:\n    web:\n      hosts:\n"
       "        w1:\n        'w[1:x]':\n",
       "a1 a2", "host range bounds are not numbers" + k_ini_colon + " (listing the 2 hosts read before the error)"},
      {"INI stops at the end: ungrouped hosts stay", "u1\nu2\n[web]\nw1\n[missing:vars]\nx=1\n", "u1 u2",
       "the top level is not a mapping; as INI, line 5: [missing:vars] names an undefined group "
       "(listing the 2 hosts read before the error)"},
      {"a plugin configuration", "plugin: constructed\nstrict: false\n", "",
       "a plugin configuration, not an inventory" + k_ini_colon},
      {"two documents", "a:\n  hosts: {h: }\n---\nb: {}\n", "",
       "line 3, column 1: expected a single document in the stream" + k_ini_colon},
      {"a host's variables that are not a mapping", "all:\n  hosts:\n    h1: text\n", "",
       "the variables of host 'h1' are not a mapping" + k_ini_colon},
      {"a number as host name", "all:\n  hosts:\n    1234:\n", "",
       "host pattern '1234' must be a string; quote numbers" + k_ini_colon},
      {"a bad group priority", "all:\n  vars:\n    ansible_group_priority: high\n", "",
       "ansible_group_priority of group 'all' is not an integer" + k_ini_colon},
      {"a control character", "all:\n  hosts:\n    a\x01:\n", "",
       "byte 19: control characters are not allowed" + k_ini_colon},
      {"not UTF-8", "all:\n  hosts:\n    a\xff:\n", "", "byte 19: invalid leading UTF-8 octet" + k_ini_colon},
      {"a whole-file vault", "$ANSIBLE_VAULT;1.1;AES256\n6231\n", "",
       "the file is vault-encrypted; as INI, the file is vault-encrypted"},
  };
  for (const Bad& c : k_cases) {
    SCOPED_TRACE(c.why);
    const InventoryListing listing = list_inventory_hosts(c.text);
    EXPECT_EQ(joined(listing.hosts), c.want_hosts);
    // Comparing the whole list with a list of one also proves that the two readers' reasons come
    // as a single warning. Text that came from no file is called "inventory" in it;
    // read_inventory_file puts the path there.
    EXPECT_EQ(listing.warnings, std::vector<std::string>{k_unreadable + c.want_warning});
  }
}

// libyaml refuses these, so Ansible falls back to INI, which refuses them
// too: no hosts and the one warning, naming libyaml's problem.
TEST(InventoryBadFiles, RefusedByTheParser) {
  // There is no field for hosts, as in the table before, because here the listing has to be empty
  // for every row.
  struct Bad {
    const char* why;
    const char* text;
    std::string want_warning;
  };
  // For the rows that begin with a % directive: their first line has a second word without an '=',
  // so the INI reader stops there for want of a variable assignment and not at a trailing ':'.
  const std::string k_ini_key_value = "; as INI, line 1: expected key=value host variable assignment";
  const Bad k_cases[] = {
      {"an unclosed double quote", "all:\n  hosts:\n    a:\n      x: \"open\n    b:\n",
       "line 6, column 1: while scanning a quoted scalar, found unexpected end of stream" + k_ini_colon},
      {"an unclosed single-quoted host name", "all:\n  hosts:\n    'a:\n    b:\n",
       "line 5, column 1: while scanning a quoted scalar, found unexpected end of stream" + k_ini_colon},
      {"an anchor defined twice", "all:\n  hosts:\n    a: &x {}\n    b: &x {}\n    c: *x\n",
       "line 4, column 8: found duplicate anchor" + k_ini_colon},
      {"an alias never defined", "all:\n  hosts: *h\n", "line 2, column 10: found undefined alias" + k_ini_colon},
      {"a directive with no '---' after it", "%YAML 1.1\nall:\n  hosts:\n    a:\n",
       "line 2, column 1: did not find expected <document start>" + k_ini_key_value},
      {"an unknown directive", "%FOO bar\n---\nall:\n  hosts:\n    a:\n",
       "line 1, column 5: while scanning a directive, found unknown directive name" + k_ini_key_value},
      {"a YAML version libyaml does not know", "%YAML 1.3\n---\nall:\n  hosts:\n    a:\n",
       "line 1, column 1: found incompatible YAML document" + k_ini_key_value},
      {"an empty entry in a flow sequence", "all:\n  hosts:\n    a:\n      x: [1, , 2]\n",
       "line 4, column 14: while parsing a flow node, did not find expected node content" + k_ini_colon},
      {"a flow mapping with an empty key", "all:\n  hosts:\n    a: {: v}\n",
       "line 3, column 9: while parsing a flow node, did not find expected node content" + k_ini_colon},
      {"a last host without its ':'", "all:\n  hosts:\n    a: x\n    b\n",
       "line 5, column 1: while scanning a simple key, could not find expected ':'" + k_ini_colon},
      {"a list as a key", "all:\n  hosts:\n    ? [a]\n    : x\n", "line 3, column 7: found unhashable key" + k_ini_colon},
      {"a merge of a mapping into itself", "a: &m\n  <<: *m\n",
       "line 1, column 4: a mapping merged into itself" + k_ini_colon},
  };
  for (const Bad& c : k_cases) {
    SCOPED_TRACE(c.why);
    const InventoryListing listing = list_inventory_hosts(c.text);
    EXPECT_EQ(joined(listing.hosts), "");
    EXPECT_EQ(listing.warnings, std::vector<std::string>{k_unreadable + c.want_warning});
  }
}

TEST(InventoryOrder, NearMissesOfWhatPyYamlRefuses) {
  // These are the accepted neighbours of the refused texts above. `[&n , 2]` passes because an
  // anchor makes the empty entry a node, while `[1, , 2]` is refused; %YAML 1.2 passes and 1.3
  // does not; an alias may repeat an anchor's value, but the anchor may not be defined twice.
  const Case k_cases[] = {
      {"quotes closed at the very end", "all:\n  hosts:\n    a:\n      x: 'it''s'\n    b:\n      y: \"a\\\\\"", "a b"},
      {"quotes inside block scalars and plain text", "all:\n  hosts:\n    a:\n      x: it's\n      y: |\n        \"q\n", "a"},
      {"an alias of an anchor used once", "all:\n  hosts:\n    a: &v {}\n    b: *v\n", "a b"},
      {"%YAML 1.2 and %TAG before '---'", "%YAML 1.2\n%TAG !e! tag:x,2000:\n# c\n---\nall:\n  hosts:\n    a:\n", "a"},
      {"trailing commas and an anchored empty entry",
       "all:\n  hosts:\n    a:\n      x: {y: 1, }\n      z: [1, 2, ]\n      w: [&n , 2]\n", "a"},
      {"an explicit key with no value", "all:\n  hosts:\n    a:\n    ? b\n", "a b"},
      {"a tab after a key's colon", "all:\n  hosts:\n    a:\n      x:\t1\n", "a"},
  };
  // No warnings proves that the YAML reader itself took the text. These texts begin with a line
  // such as "all:" or a directive, which the INI reader refuses, so a fallback could not have
  // passed unseen.
  expect_hosts(k_cases, Warnings::none);
}

// Ansible reads an INI value with ast.literal_eval (keeping the text when
// that fails) and then calls int() on the group priority; each row was
// checked against ansible-core 2.14.
TEST(InventoryIni, GroupPriorityAsPythonReadsIt) {
  struct Priority {
    const char* value;
    // Whether h1 is expected in the listing. A priority that is refused costs the whole inventory,
    // not just the variable: no hosts and one warning.
    bool listed;
    const char* why;
  };
  // The two steps explain pairs that look alike. Bare 0x_1f is a literal worth 31, but the quoted
  // '0x10' is text, and int() reads text in base 10 and refuses the prefix. Bare 1.5 is a float
  // that is cut to 1, while the text '5.0' is refused. 007 is no valid literal, so it stays text,
  // and int() makes 7 of it. Doubled backslashes put one backslash into the inventory, so that the
  // reader has to decode the escape.
  const Priority k_cases[] = {
      {"5", true, "a plain integer"},
      {"-5", true, "a negative one"},
      {"- 5", true, "a blank after the sign"},
      {"--5", false, "two signs"},
      {"007", true, "leading zeros: not Python, but int() reads the text"},
      {"0_7", true, "int() of the text takes an underscore"},
      {"1_000", true, "an underscore between digits"},
      {"1__0", false, "two underscores in a row"},
      {"1_", false, "a trailing underscore"},
      {"1:30", false, "no base-60 numbers"},
      {"0o17", true, "octal"},
      {"0O_17", true, "an upper-case prefix and an underscore after it"},
      {"0x_1f", true, "hexadecimal"},
      {"0b1_0", true, "binary"},
      {"0x", false, "a prefix without digits"},
      {"0b2", false, "a digit binary does not have"},
      {"0o8", false, "a digit octal does not have"},
      {"0x1p3", false, "no hexadecimal floats"},
      {"1.5", true, "a float: int() cuts it"},
      {"1_0.5", true, "a float with an underscore"},
      {".5", true, "a float without an integer part"},
      {"5.", true, "a float without a fraction"},
      {"1e5_0", true, "an underscore in the exponent"},
      {"1e_5", false, "an underscore right after the e"},
      {"1._5", false, "an underscore right after the point"},
      {"1e400", false, "too large: infinity has no int()"},
      {"1e-400", true, "too small: zero"},
      {"inf", false, "a name, not a number"},
      {"nan", false, "nor is nan"},
      {"5j", false, "a complex number"},
      {"1+2", false, "no arithmetic on reals"},
      {"True", true, "a bool is an int"},
      {"None", false, "None is not"},
      {"-True", false, "no sign before True"},
      {"(5)", true, "parentheses make no tuple"},
      {"-(5)", true, "a sign before parentheses"},
      {"-(-5)", false, "a sign before a signed number"},
      {"(5,)", false, "a tuple"},
      {"[5]", false, "a list"},
      {"'5'", true, "a quoted string of digits"},
      {"' 5 '", true, "int() strips the blanks"},
      {"'''5'''", true, "triple quotes"},
      {"'5' '6'", true, "adjacent strings join"},
      {"b'5'", true, "bytes"},
      {"rb'5'", true, "raw bytes"},
      {"b'5' '6'", false, "bytes and text do not join"},
      {"f'5'", false, "an f-string is no literal"},
      {"'\\x35'", true, "a hexadecimal escape"},
      {"'\\65'", true, "an octal escape"},
      {"'\\u0035'", true, "a Unicode escape"},
      {"'\\t5\\n'", true, "escaped white space, stripped"},
      {"'1__0'", false, "two underscores in the text"},
      {"'0x10'", false, "no prefix in the text: base 10"},
      {"'5.0'", false, "no point in the text"},
      {"'- 5'", false, "no blank after the sign in the text"},
      {"5 # c", true, "a comment after the value"},
      {"'5'#c", true, "a comment right after the quote"},
      {"5 ;c", false, "a semicolon starts no comment there"},
      {"", false, "an empty value"},
      {"99999999999999999999", true, "beyond 64 bits"},
      {"'99999999999999999999'", true, "beyond 64 bits, as text"},
  };
  for (const Priority& c : k_cases) {
    // The value is part of the trace because many of the reasons describe it without showing it.
    SCOPED_TRACE(std::string(c.why) + ": " + c.value);
    const InventoryListing listing =
        list_inventory_hosts(std::string("[g:vars]\nansible_group_priority=") + c.value + "\n[g]\nh1\n");
    EXPECT_EQ(joined(listing.hosts), c.listed ? "h1" : "");
    const std::vector<std::string> refused{k_unreadable + k_yaml_ini + "line 2: ansible_group_priority is not an integer"};
    EXPECT_EQ(listing.warnings, c.listed ? std::vector<std::string>{} : refused);
  }
}

TEST(InventoryBadFiles, EmptyFileIsAnEmptyIniInventory) {
  // A text without any host line is still a valid INI inventory, so it gives an empty listing
  // without a warning. That sets it apart from the unreadable texts, which are empty as well but
  // say why.
  for (const char* text : {"", "# only a comment\n", "\n\n"}) {
    const InventoryListing listing = list_inventory_hosts(text);
    EXPECT_TRUE(listing.hosts.empty());
    EXPECT_TRUE(listing.warnings.empty()) << joined(listing.warnings);
  }
}

TEST(InventoryBadFiles, WarningsNeverQuoteValues) {
  struct Case {
    const char* text;
    const char* why;
  };
  // The word hunter2 is placed where a secret could stand: in a value, in a host's variables,
  // under a skipped key, or alone on a vars line. The rows lead to different messages of both
  // readers.
  const Case k_cases[] = {
      {"all:\n  vars:\n    password: \"hunter2\n", "an unclosed quote in YAML"},
      {"all:\n  vars:\n    password: !secret hunter2\n", "an unknown tag"},
      {"all:\n  hosts:\n    h1: hunter2\n", "host variables that are text"},
      {"all:\n  children:\n    g:\n      junk: hunter2\n", "a key skipped with a warning"},
      {"[web]\nw1 password=\"hunter2\n", "an unclosed quote in INI"},
      {"[web:vars]\nhunter2\n", "a vars line without '='"},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.why);
    const std::vector<std::string> warnings = list_inventory_hosts(c.text).warnings;
    // Without this a text that gave no warning would pass, since the loop below would have nothing
    // to search.
    EXPECT_FALSE(warnings.empty()) << "no warning to look into";
    for (const std::string& warning : warnings) EXPECT_EQ(warning.find("hunter2"), std::string::npos) << warning;
  }
}

TEST(InventoryBadFiles, DependencyLoopStopsTheListing) {
  // Ansible gives up with "Adding group 'all' as child to 'ungrouped' creates a recursive dependency loop."
  const InventoryListing listing = list_inventory_hosts("all:\n  hosts:\n    a:\n    all:\n");
  // Host a was read before the loop was found, yet it is not listed. This differs from a plain
  // reading error, after which the hosts already in `all` stay.
  EXPECT_TRUE(listing.hosts.empty());
  EXPECT_EQ(listing.warnings, std::vector<std::string>{"inventory: adding group 'all' as child to 'ungrouped' "
                                                       "creates a dependency loop; no hosts listed"});
}

TEST(InventoryFile, MissingUnreadableAndDirectory) {
  TempDir dir;
  InventoryListing missing = read_inventory_file(dir.path() / "hosts_roles.yml");
  EXPECT_TRUE(missing.hosts.empty());
  // ASSERT and not EXPECT, because the next check indexes the first warning and must not run on an
  // empty list.
  ASSERT_EQ(missing.warnings.size(), 1u);
  EXPECT_EQ(missing.warnings[0],
            "cannot read inventory " + (dir.path() / "hosts_roles.yml").string() + ": No such file or directory");

  // A directory can be opened for reading, so the failure does not show at open. The reason
  // expected is the reader's own wording, not the system's "Is a directory".
  InventoryListing directory = read_inventory_file(dir.path());
  EXPECT_TRUE(directory.hosts.empty());
  EXPECT_EQ(directory.warnings,
            std::vector<std::string>{"cannot read inventory " + dir.path().string() + ": it is a directory"});

  if (geteuid() != 0) {  // root reads any file
    const std::filesystem::path locked = dir.write("locked.yml", all_hosts("h"));
    // The content is a good inventory, so only the missing permission can empty the listing.
    // Deleting a file needs rights on its directory and not on the file, so the mode does not keep
    // it from being removed afterwards.
    std::filesystem::permissions(locked, std::filesystem::perms::none);
    InventoryListing unreadable = read_inventory_file(locked);
    EXPECT_TRUE(unreadable.hosts.empty());
    EXPECT_EQ(unreadable.warnings,
              std::vector<std::string>{"cannot read inventory " + locked.string() + ": Permission denied"});
  }
}

// None of these may block or grow: each gives the one warning and no hosts.
TEST(InventoryFile, OnlyRegularFilesWithinTheCap) {
  TempDir dir;
  const std::filesystem::path fifo = dir.path() / "hosts_roles.yml";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);  // no writer: opening it to read would wait for ever
  const std::filesystem::path zero = dir.path() / "zero.yml";
  // Reading /dev/zero never reaches an end. The link makes sure that the type is taken from what
  // the path leads to and not from the link itself.
  std::filesystem::create_symlink("/dev/zero", zero);
  const std::filesystem::path big = dir.write("big.yml", all_hosts("h"));
  // One byte over the cap is the smallest size that must be refused. The file still begins with a
  // valid inventory naming h, so an empty listing means that the size was checked and not that the
  // text was bad.
  std::filesystem::resize_file(big, k_max_inventory_file_bytes + 1);  // sparse: no disk used
  struct Case {
    std::filesystem::path file;
    const char* why;
  };
  const Case k_cases[] = {
      {fifo, "it is not a regular file"},
      {zero, "it is not a regular file"},
      {big, "the file is larger than the reader takes"},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.file.filename().string());
    const InventoryListing listing = read_inventory_file(c.file);
    EXPECT_TRUE(listing.hosts.empty());
    ASSERT_EQ(listing.warnings.size(), 1u);
    // The warning carries the path as it was given: for the link that is zero.yml, not the device
    // behind it.
    EXPECT_EQ(listing.warnings[0], "cannot read inventory " + c.file.string() + ": " + c.why);
  }
}

// Past 4 MiB a file reaches the YAML parser in pieces, and the INI reader
// reads it again: both readers and the vault check still see all of it.
TEST(InventoryFile, LargeFilesStreamed) {
  TempDir dir;
  const std::string padding(60, 'x');
  std::string ini = "[web]\n";
  std::string yaml = "all:\n  hosts:\n";
  std::string vault = "$ANSIBLE_VAULT;1.1;AES256\n";
  // An INI line with a five-digit number is 101 bytes long, so 60,000 lines come to about 6 MB; a
  // vault line is 121 bytes, which makes about 7 MB. Lines shortened or cut in number must still
  // leave all three texts above the 4 MiB checked below.
  for (int i = 0; i < 60000; ++i) {
    ini += "web" + std::to_string(i) + " ansible_host=192.0.2.1 padding=" + padding + "\n";
    yaml += "    web" + std::to_string(i) + ": {ansible_host: 192.0.2.1, padding: " + padding + "}\n";
    vault += padding + padding + "\n";
  }
  // Guards the point of the test: with a text of 4 MiB or less the reading in pieces would not be
  // exercised, and everything below could pass without it.
  ASSERT_GT(std::min({ini.size(), yaml.size(), vault.size()}), std::size_t{4} << 20);
  // The name decides the path taken. "hosts" has no extension, so its INI text is offered to the
  // YAML reader first and then read again as INI; "hosts.yml" holds YAML. The pairs carry pointers
  // so that texts of several megabytes are not copied.
  for (const auto& [name, text] : {std::pair{"hosts", &ini}, std::pair{"hosts.yml", &yaml}}) {
    SCOPED_TRACE(name);
    const InventoryListing listing = read_inventory_file(dir.write(name, *text));
    EXPECT_EQ(listing.warnings, std::vector<std::string>{});
    // The count would show a name lost or split where two pieces meet, and the first and last
    // names show that both ends were read. It is an ASSERT because front() and back() are
    // undefined on an empty list.
    ASSERT_EQ(listing.hosts.size(), 60000u);
    EXPECT_EQ(listing.hosts.front(), "web0");
    EXPECT_EQ(listing.hosts.back(), "web59999");
  }
  // A name without an extension, so both readers are tried and both must name the encryption.
  // Neither may report the second line, which is no valid inventory, in its place.
  const std::filesystem::path encrypted = dir.write("vaulted", vault);
  EXPECT_EQ(read_inventory_file(encrypted).warnings,
            std::vector<std::string>{encrypted.string() + " could not be read as an inventory: as YAML, the file is "
                                     "vault-encrypted; as INI, the file is vault-encrypted"});
}

TEST(InventoryFile, YamlOnlyForYamlNames) {
  TempDir dir;
  const std::string yaml = all_hosts("h1");
  // The same YAML text has to be read under each of these names, including the one with no
  // extension.
  for (const char* name : {"hosts_roles.yml", "hosts.yaml", "hosts", "hosts.json"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(joined(read_inventory_file(dir.write(name, yaml)).hosts), "h1");
  }
  // Ansible's YAML reader declines other extensions; the INI one refuses "all:".
  const InventoryListing ini = read_inventory_file(dir.write("hosts.ini", yaml));
  EXPECT_TRUE(ini.hosts.empty());
  EXPECT_EQ(ini.warnings, std::vector<std::string>{(dir / "hosts.ini").string() +
                                                    " could not be read as an inventory: as INI, line 1: a host "
                                                    "pattern ending in ':' (reserved for a port)"});
}

// What Ansible's auto plugin takes for its configuration: the file as
// Python holds it after the load, a top-level `plugin` that is true.
TEST(InventoryFile, PluginConfigurationAsAnsiblesAutoPluginTellsIt) {
  TempDir dir;
  struct PluginCase {
    // Part of the case and not just a label: the flag depends on the extension, so "plugin: x"
    // sets it in inv.yml and not in inv.
    const char* name;
    const char* text;
    bool want;
    const char* why;
  };
  // What counts is the mapping after loading, not the text. An escaped spelling of the key or a
  // merged one is found, while in "plugin: x" followed by an empty "plugin:" the later value
  // replaces the first and the flag stays off. A search of the text for the word would get the
  // rows with a host or a value called plugin wrong.
  const PluginCase k_cases[] = {
      {"inv.yml", "plugin: ansible.builtin.generator\n", true, "the usual configuration"},
      {"inv.yaml", "all:\n  hosts:\n    plugin:\n    b:\nplugin: x\n", true, "a later top-level key"},
      {"inv.yml", "\"\\x70lugin\": x\n", true, "a quoted key spelled with an escape"},
      {"inv.yml", "<<: {plugin: x}\n", true, "a merged key"},
      {"inv.yml", "plugin: x\nplugin:\n", false, "a key given twice: the later, empty value counts"},
      {"inv.yml", "plugin:\n", false, "an empty value"},
      {"inv.yml", "plugin: false\n", false, "a false value"},
      {"inv.yml", "all:\n  hosts:\n    plugin:\n", false, "a host named plugin"},
      {"inv.yml", "x: plugin\n", false, "plugin as a value"},
      {"inv.yml", "- plugin\n", false, "a sequence at the top"},
      {"inv.yml", "plugin: x\nall: [\n", false, "text libyaml refuses"},
      {"inv.yml", "$ANSIBLE_VAULT;1.1;AES256\nplugin: x\n", false, "a vault-encrypted file"},
      {"inv", "plugin: x\n", false, "the auto plugin reads .yml and .yaml names only"},
      {"inv.json", "{\"plugin\": \"x\"}\n", false, "nor .json"},
  };
  for (const PluginCase& c : k_cases) {
    SCOPED_TRACE(c.why);
    const InventoryListing listing = read_inventory_file(dir.write(c.name, c.text));
    EXPECT_EQ(listing.plugin_configuration, c.want) << c.text;
    // A configuration is told by the flag alone, without a warning, whereas list_inventory_hosts
    // warns about such a text when it gets it without a file name. Rows that expect false skip
    // this check, since some of them are unreadable and do warn.
    if (c.want) {
      EXPECT_EQ(listing.warnings, std::vector<std::string>{});
    }
  }
}

TEST(InventoryFile, HostVariableBlocksKeepTheirMeaning) {
  // Host variables do not show in a listing, but they cannot simply be passed over. They may be
  // broken or not a mapping, which refuses the file, and an anchor on them can make them count
  // elsewhere: `*v` turns h1's variable x1 into a host of group k, and `*x` turns the variables of
  // `all` into the body of group g.
  const Case k_cases[] = {
      {"plain variable lines", "all:\n  hosts:\n    h1:\n      a: 1\n      b: [x, y]\n      c: {k: v}\n    h2:\n", "h1 h2"},
      {"a badly indented line is still an error", "all:\n  hosts:\n    h1:\n        a: 1\n      b: 2\n    h2:\n", ""},
      {"a host block that is a string is still refused", "all:\n  hosts:\n    h1:\n      just text\n", ""},
      {"an anchored host block aliased as hosts",
       "all:\n  children:\n    g:\n      hosts:\n        h1: &v\n          x1: {}\n    k:\n      hosts: *v\n", "h1 x1"},
      {"a group named hosts", "all:\n  children:\n    hosts:\n      hosts:\n        h1:\n          a: 1\n", "h1"},
      {"anchored group variables aliased as a group",
       "all:\n  vars: &x\n    hosts:\n      h1:\n  children:\n    g: *x\n", "h1"},
      {"anchored group variables merged into a group",
       "all:\n  vars: &x\n    hosts:\n      h1:\n  children:\n    g: {<<: *x}\n", "h1"},
  };
  // Warnings are allowed because the two rows that expect no hosts are refused texts, and a
  // refusal comes with a warning.
  expect_hosts(k_cases, Warnings::allowed);
}

// Runs the work once on the calling thread and returns the wall time in seconds. The clock is the
// steady one, so setting the system time cannot distort a result. Results leave the work through
// what it captures, which is why callers declare the listing outside the lambda.
double seconds_for(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Inputs that used to take minutes, exponential time or the stack; each
// must now be quick and give what Ansible gives.
TEST(InventoryBounds, EmptyRangeAnywhereGivesNoNamesAtOnce) {
  // The first two ranges alone make 10,000 times 10,000 names, 10^8, and those of the YAML text
  // 10^12. The last range, [1:0], is empty, so the product is zero; a reader has to notice that
  // before it expands the others.
  const std::string ini = "[g]\nw1\nh[0:9999][0:9999][1:0]\nw2\n";
  const std::string yaml = "all:\n  hosts:\n    w1:\n    h[0:999999][0:999999][1:0]:\n    w2:\n";
  InventoryListing from_ini;
  InventoryListing from_yaml;
  EXPECT_LT(seconds_for([&] {
              from_ini = list_inventory_hosts(ini);
              from_yaml = list_inventory_hosts(yaml);
            }),
            1.0);
  // The pattern stands between w1 and w2, so this also shows that an empty range neither ends the
  // reading nor adds a name.
  EXPECT_EQ(joined(from_ini.hosts), "w1 w2");
  EXPECT_TRUE(from_ini.warnings.empty()) << joined(from_ini.warnings);
  EXPECT_EQ(joined(from_yaml.hosts), "w1 w2");
  EXPECT_TRUE(from_yaml.warnings.empty()) << joined(from_yaml.warnings);
}

TEST(InventoryBounds, AliasedGroupsAreReadOnce) {
  // g_i has children a_i and b_i, both the body of g_{i-1}: 2^24 walks if
  // each alias were walked again.
  std::string text = "g0: &g0\n  hosts:\n    leaf:\n";
  // The groups are built from the bottom up because YAML wants an anchor before its alias. The
  // first round writes g1 with the children a1 and b1, both `*g0`.
  for (int i = 1; i <= 24; ++i) {
    const std::string n = std::to_string(i);
    const std::string prev = std::to_string(i - 1);
    text += "g" + n + ": &g" + n + "\n  children:\n    a" + n + ": *g" + prev + "\n    b" + n + ": *g" + prev + "\n";
  }
  // g24 is only named here, with its body defined above, so `top` reaches the whole nest. The host
  // t1 shows that reading went on to the end of the text.
  text += "top:\n  children:\n    g24:\n  hosts:\n    t1:\n";
  InventoryListing listing;
  EXPECT_LT(seconds_for([&] { listing = list_inventory_hosts(text); }), 1.0);
  // leaf is reachable through a very large number of paths and still appears once, at the place
  // where g0 is first met.
  EXPECT_EQ(joined(listing.hosts), "leaf t1");
  EXPECT_TRUE(listing.warnings.empty()) << joined(listing.warnings);
}

TEST(InventoryBounds, LongChainOfIniChildrenIsLinear) {
  std::string text;
  // Each section names a child that is not defined until the next section, so the check for
  // undefined groups has to wait for the end of the text. The result is a single chain 50,000
  // groups deep, where a walk that recursed per group would need as many stack frames.
  for (int i = 0; i < 50000; ++i) text += "[g" + std::to_string(i) + ":children]\ng" + std::to_string(i + 1) + "\n";
  text += "[g50000]\nh1\n";
  InventoryListing listing;
  // Work that grew with the square of the chain would come to about 2.5 billion steps for 50,000
  // groups and miss this limit.
  EXPECT_LT(seconds_for([&] { listing = list_inventory_hosts(text); }), 2.0);
  EXPECT_EQ(joined(listing.hosts), "h1");
}

TEST(InventoryBounds, DeepParenthesesInAPriorityAreASyntaxError) {
  // Python refuses more than 200 nested parentheses; Ansible keeps the text,
  // and int() refuses it.
  const std::string deep = std::string(60000, '(') + "1" + std::string(60000, ')');
  // A parser that went one call deeper for each of the 60,000 parentheses could run out of stack,
  // so the depth has to be limited while reading. The refusal is the ordinary one for a priority
  // that is not an integer.
  const InventoryListing listing = list_inventory_hosts("[g:vars]\nansible_group_priority=" + deep + "\n[g]\nh1\n");
  EXPECT_TRUE(listing.hosts.empty());
  EXPECT_EQ(listing.warnings,
            std::vector<std::string>{k_unreadable + k_yaml_ini + "line 2: ansible_group_priority is not an integer"});
  // 200 is the deepest nesting that is still read, which pins the limit from the accepted side.
  const std::string ok = std::string(200, '(') + "1" + std::string(200, ')');
  EXPECT_EQ(joined(list_inventory_hosts("[g:vars]\nansible_group_priority=" + ok + "\n[g]\nh1\n").hosts), "h1");
}

TEST(InventoryBounds, ExpansionBoundedInBytes) {
  struct Case {
    const char* why;
    std::string text;
  };
  const std::string long_name(300, 'n');
  // 256 MiB is 268,435,456 bytes. A pattern of 1,000 letters with [0:99999] gives 100,000 names of
  // up to 1,005 bytes, about 100 MB: two of them fit and the third goes over. In the alias row the
  // pattern is written once but counts for each of the three groups that use it.
  const Case k_cases[] = {
      // 1,000,000 names of 306 bytes: within the count, 292 MiB of names
      {"one pattern", "[g]\n" + long_name + "[0:999999]\n"},
      // three patterns of 100 MB each: the first two alone would be listed
      {"patterns together", "a1\n[g]\n" + std::string(1000, 'a') + "[0:99999]\n" + std::string(1000, 'b') +
                                "[0:99999]\n" + std::string(1000, 'c') + "[0:99999]\n"},
      // one hosts mapping of 100 MB aliased under three groups
      {"repeats through aliases", "g0:\n  hosts: &h\n    " + std::string(1000, 'x') +
                                      "[0:99999]:\ng1:\n  hosts: *h\ng2:\n  hosts: *h\n"},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.why);
    InventoryListing listing;
    EXPECT_LT(seconds_for([&] { listing = list_inventory_hosts(c.text); }), 5.0);
    // Passing the bound drops everything, even the host a1 that was read before the patterns,
    // unlike a syntax error, after which such hosts stay.
    EXPECT_TRUE(listing.hosts.empty());
    ASSERT_EQ(listing.warnings.size(), 1u) << joined(listing.warnings);
    // The second "inventory" is the name used for text that came from no file, in the place where
    // a path would stand.
    EXPECT_EQ(listing.warnings[0],
              "cannot read inventory inventory: its host patterns expand past 16000000 names or 256 MiB");
  }
}

TEST(InventoryYaml, DuplicateKeysWarnAsAnsible) {
  const InventoryListing listing =
      list_inventory_hosts("base: &b\n  hosts: {m1: }\nweb:\n  <<: *b\n  hosts:\n    w1:\n    w1: {x: 1}\n");
  EXPECT_EQ(joined(listing.hosts), "m1 w1");  // m1 from group base: web's own hosts replace the merged ones
  const std::vector<std::string> want = {
      "While constructing a mapping from inventory, line 6, column 5, found a duplicate dict key (w1). Using last "
      "defined value only.",
      "While constructing a mapping from inventory, line 4, column 3, found a duplicate dict key (hosts). Using last "
      "defined value only.",
  };
  EXPECT_EQ(listing.warnings, want);
}

// The committed fixtures hold what the real Ansible printed for each file, or,
// where its order is unstable ("# any order"), our walk, of which Ansible
// prints a permutation; tests/test_inventory_ansible.py re-checks them where
// Ansible is installed.
TEST(InventoryFixtures, MatchAnsibleListings) {
  const std::filesystem::path dir = std::filesystem::path(PROJECT_SOURCE_DIR) / "src/inventory/testdata";
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::filesystem::path file = entry.path();
    // Input files and their expected listings lie side by side; the listings are skipped here and
    // opened through the input they belong to.
    if (file.extension() == ".expected") continue;
    std::filesystem::path expected_file = file;
    // The extension is replaced, not added to, so two inputs that differ only in their extension
    // would share one listing. Every fixture needs a stem of its own.
    expected_file.replace_extension(".expected");
    SCOPED_TRACE(file.filename().string());
    std::ifstream in(expected_file);
    // An input without its listing ends the test at once, so a forgotten .expected file cannot go
    // unnoticed.
    ASSERT_TRUE(in) << "no " << expected_file.filename();
    Hosts want;
    // Each line is one host name, taken as it is, so a blank line in a listing would count as an
    // expected host with an empty name.
    for (std::string line; std::getline(in, line);)
      if (line.rfind("# any order", 0) != 0) want.push_back(line);  // Ansible may print a permutation there
    EXPECT_EQ(read_inventory_file(file).hosts, want);
    ++checked;
  }
  // A directory that had lost most of its files would pass the loop with little or nothing
  // compared; the lower bound catches that.
  EXPECT_GE(checked, 20);
}

}  // namespace

namespace {

// What the limit check needs beyond Ansible's own selection (compared with
// `ansible --limit` in tests/test_inventory_ansible.py): the reasons a limit
// is not checked or refused, and the patterns named as matching nothing.
TEST(MatchLimit, NotCheckedRefusedAndUnmatchedPatterns) {
  const TempDir dir;
  // The stream is a temporary that is closed at the end of the statement, so the content is on
  // disk before any limit reads it. For @retry.txt this text gives one match, web1 without its
  // blanks and '\r', and two patterns that match nothing, "typo,db1" taken whole and "gone"; the
  // empty line does not count.
  std::ofstream(dir.path() / "retry.txt") << "  web1\r\ntypo,db1\n\n\rgone\n";
  // The literal is split in two because a '1' right after \xe9 would be read as one more
  // hexadecimal digit of the escape.
  std::ofstream(dir.path() / "latin1.txt") << "web\xe9" "1\n";
  std::ofstream(dir.path() / "blank.txt") << " \n\n";
  std::filesystem::create_directory(dir.path() / "sub");
  // Five hosts in all: localhost, !x, web1, web2 and db1. The name !x is quoted because a bare '!'
  // would start a YAML tag.
  const InventoryListing listing = list_inventory_hosts(
      "all:\n  hosts:\n    localhost:\n    '!x':\n  children:\n    web:\n      hosts:\n        web1:\n        web2:\n"
      "    db:\n      hosts:\n        db1:\n");
  struct Case {
    const char* limit;
    const char* outcome;  // "checked", "not checked" or "refused"
    std::size_t matched;
    // The patterns that match nothing, with any '!' kept and in the order in which the limit gives
    // them.
    std::vector<std::string> unmatched;
    // Only a number, since patterns from a limit file are counted apart from those named in the
    // limit itself.
    std::size_t file_unmatched;
    const char* why;
  };
  // The counts follow from the five hosts. "!web" starts from all and takes two away, which leaves
  // 3; "web,!x" adds the host of that name to web's two, also 3. "all[1:3]" includes both ends and
  // so takes 3 hosts. "web[5],db" gives 0 although db has a host, because the bad index voids the
  // whole selection.
  const Case k_cases[] = {
      {"web", "checked", 2, {}, 0, "a group"},
      {"web1,typo,!nothing", "checked", 1, {"typo", "!nothing"}, 0, "each pattern that matches nothing is named"},
      {"!web", "checked", 3, {}, 0, "only an exclusion: from all"},
      {"web,&db", "checked", 0, {}, 0, "an empty intersection matches nothing, and no pattern is unmatched"},
      {"web,!x", "checked", 3, {}, 0, "a pattern that is a host's name adds it, '!' and all"},
      {"127.0.0.1", "checked", 1, {}, 0, "a localhost name that matches nothing: the inventory's localhost"},
      {"web[1]", "checked", 1, {}, 0, "a subscript over a group without child groups: its own order"},
      {"web[5],db", "checked", 0, {"web[5]"}, 0, "an index past the end: Ansible refuses the whole selection"},
      {"web[1:99999999999999999999]", "checked", 1, {}, 0, "a slice with a bound past 64 bits"},
      {"web db", "checked", 3, {}, 0, "no comma, no address: the runs between blanks"},
      {"@retry.txt", "checked", 1, {}, 2, "a limit file: lines, never split, unmatched ones counted"},
      {"@sub", "refused", 0, {}, 0, "a directory"},
      {"@missing.txt,web", "refused", 0, {}, 0, "a missing limit file"},
      {"@blank.txt", "refused", 0, {}, 0, "a limit file without a pattern: Ansible would run on every host"},
      {"@latin1.txt", "not checked", 0, {}, 0, "a limit file that is not UTF-8"},
      {"all[1:3]", "checked", 3, {}, 0, "a subscript over groups below, in an order Ansible keeps"},
      {"~web.*", "checked", 2, {}, 0, "a regular expression: groups and hosts, from the start of the name"},
      {"~eb,db", "checked", 1, {"~eb"}, 0, "re.match: anchored at the start"},
      {"~web1\\Z", "not checked", 0, {}, 0, "a regular expression Python's re and PCRE2 read differently"},
      {"![", "not checked", 0, {}, 0, "'!' alone, where Ansible fails"},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.why);
    const LimitMatch m = match_limit(listing, c.limit, dir.path());
    // A refusal is looked at first, so it wins over the `checked` flag; "not checked" is what
    // remains when neither holds.
    const std::string outcome = !m.refused.empty() ? "refused" : m.checked ? "checked" : "not checked";
    EXPECT_EQ(outcome, c.outcome) << m.not_checked << m.refused;
    // The number of hosts in the inventory is filled in for every outcome, including a limit that
    // is refused or not checked.
    EXPECT_EQ(m.hosts, 5u);
    // A limit that was not checked has no counts to compare; the zeros in its row only fill the
    // fields.
    if (!m.checked) continue;
    EXPECT_EQ(m.matched, c.matched);
    EXPECT_EQ(m.patterns_unmatched, c.unmatched);
    EXPECT_EQ(m.file_patterns_unmatched, c.file_unmatched);
  }
  // The message names the file as the limit wrote it, without the '@' and without the directory it
  // was looked up in.
  EXPECT_EQ(match_limit(listing, "@missing.txt", dir.path()).refused, "Unable to find limit file missing.txt");
  const InventoryListing deep = list_inventory_hosts(
      "all:\n  children:\n    a:\n      children:\n        a1:\n          hosts:\n            h1:\n"
      "    b:\n      children:\n        b1:\n          hosts:\n            h2:\n");
  // Below `all`, both a and b add a group to the next level, and Ansible keeps no fixed order
  // among those. Which host has index 0 is therefore open, and the limit is left unchecked instead
  // of guessed at.
  EXPECT_FALSE(match_limit(deep, "all[0]", dir.path()).checked) << "two groups of a level add groups below";
  // Below a there is the single group a1, so the order is certain and the same kind of subscript
  // can be answered.
  EXPECT_EQ(match_limit(deep, "a[0]", dir.path()).selected, std::vector<std::string>{"h1"});
  const InventoryListing no_localhost = list_inventory_hosts("all:\n  hosts:\n    web1:\n");
  // This inventory has no localhost of its own, yet both spellings of it are accepted: they add
  // nothing to the selection and are not reported as unmatched either.
  const LimitMatch implicit = match_limit(no_localhost, "web1,::1,localhost", dir.path());
  EXPECT_EQ(implicit.selected, std::vector<std::string>{"web1"}) << "the implicit localhost is no host of all";
  EXPECT_TRUE(implicit.patterns_unmatched.empty());
  EXPECT_FALSE(match_limit(no_hosts("unreadable"), "all", dir.path()).checked);
}

}  // namespace

namespace {

// PyYAML's constructor, where it raises on what its resolver matched.
TEST(YamlScalars, WhatPythonCannotBuild) {
  struct Case {
    const char* text;
    // What the resolver makes of the text by its shape alone. A row can have a type and still a
    // failure, since "2026-13-01" looks like a timestamp and its month is found wrong only when
    // the value is built.
    YamlType type;
    const char* failure;  // nullptr: it builds
  };
  // A date alone needs two digits for month and day, so "2026-1-1" is a string, while the form
  // with a time after it takes one digit. Underscores are dropped before a number is built: "0_"
  // leaves "0" and builds, "0x_" leaves nothing after its prefix and fails.
  const Case k_cases[] = {
      {"2024-02-29", YamlType::timestamp, nullptr},
      {"2023-02-29", YamlType::timestamp, "day is out of range for month"},
      {"2026-13-01", YamlType::timestamp, "month must be in 1..12"},
      {"0000-01-01", YamlType::timestamp, "year 0 is out of range"},
      {"2026-1-1 9:05:07", YamlType::timestamp, nullptr},
      {"2026-01-01 24:00:00", YamlType::timestamp, "hour must be in 0..23"},
      {"2026-01-01T10:00:00 +23:59", YamlType::timestamp, nullptr},
      {"2026-01-01T10:00:00+24", YamlType::timestamp, "offset must be a timedelta strictly between "
                                                      "-timedelta(hours=24) and timedelta(hours=24)"},
      {"2026-01-01 bastion", YamlType::string, nullptr},
      {"2026-1-1", YamlType::string, nullptr},
      {"0x_", YamlType::integer, "invalid literal for int() with base 16: ''"},
      {"-0b__", YamlType::integer, "invalid literal for int() with base 2: ''"},
      {"0_", YamlType::integer, nullptr},
      {"._1", YamlType::string, nullptr},
      {"1__.__e+1", YamlType::floating, nullptr},
      {".inf", YamlType::floating, nullptr},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.text);
    // resolve_plain wants this as an output argument; its value is not checked here.
    bool falsy = false;
    EXPECT_EQ(resolve_plain(c.text, falsy), c.type);
    const std::optional<std::string> failure = construction_failure(c.type, c.text);
    // Both sides use the word "builds" for no failure, so one comparison covers a wrong message, a
    // missing failure and an unexpected one.
    EXPECT_EQ(failure.value_or("builds"), c.failure != nullptr ? c.failure : "builds");
  }
}

}  // namespace

namespace {

// Python's \w outside ASCII: letters and digits of every script and '_' are
// word characters; marks, punctuation, symbols and format characters are not.
TEST(WordCharacters, AsPythonsRegexTakesThem) {
  struct Case {
    const char* text;
    bool word;
  };
  // Each row gives its text as raw bytes so that the encoding of the source file does not matter.
  // The last row is a lone 0xff, which begins no UTF-8 sequence and must count as no word
  // character.
  const Case k_cases[] = {
      {"\xc3\xa9", true},          {"\xce\xb1", true},          {"\xe6\x97\xa5", true},   {"\xc2\xb2", true},
      {"\xd9\xa3", true},          {"\xe2\x85\xa0", true},      {"\xe2\x80\x93", false},  {"\xcc\x81", false},
      {"\xef\xbb\xbf", false},     {"\xe2\x80\x8b", false},     {"\xe2\x80\x9c", false},  {"\xf0\x9f\x98\x80", false},
      {"\xe2\x80\xbf", false},     {"\xc2\xa0", false},         {"\xe3\x80\x87", true},   {"\xff", false},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.text);
    // Only whether the result is zero matters here, so any other value counts as a word character
    // at offset 0.
    EXPECT_EQ(word_at(c.text, 0) != 0, c.word);
  }
}

}  // namespace
