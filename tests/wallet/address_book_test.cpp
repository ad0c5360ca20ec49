/*
 * Tests the address book, a list of named addresses held in memory and, when given a path, written
 * to a JSON file after each change. Names are looked up by a trimmed, lower-cased key while the
 * typed form is kept for display, and entries stay in insertion order both in memory and on disk.
 * The file tests reopen the same path with a second book to see what was really saved. Others
 * cover failed saves, which must leave book and file as they were, and malformed files, which are
 * moved aside when the book is opened.
 */
#include "wallet/address_book.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <limits>
#include <string>

#include "test_util.h"
#include "utils/clock.h"

namespace tessaron::wallet {
namespace {

namespace fs = std::filesystem;

TEST(AddressBook, NamesAndAddressesAreNormalised) {
  // The manual clock fixes created_at; .5 is exact in binary, so the times can be compared with
  // EXPECT_EQ.
  utils::ManualClock clock(1750000000.5);
  AddressBook book(std::nullopt, clock);
  book.add("  Alice ", "ABCDEF");
  const auto e = book.get("ALICE");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->name, "Alice");
  EXPECT_EQ(e->address, "0xabcdef");
  EXPECT_EQ(e->label, "");
  EXPECT_TRUE(e->tags.empty());
  EXPECT_EQ(e->created_at, 1750000000.5);
  EXPECT_TRUE(book.get("  alice\t").has_value());
  // get needs the whole name; partial matches are left to search.
  EXPECT_FALSE(book.get("alic").has_value());

  book.add("Bob", "  0xDEAD  ");
  EXPECT_EQ(book.get("bob")->address, "0xdead");
  // One "0x" after trimming and lower-casing, added when missing.
  const std::pair<std::string, std::string> forms[] = {
      {"0XBEEF", "0xbeef"}, {" 0x0xAB ", "0x0xab"}, {"\u3000ab\u00a0", "0xab"}, {"0x", "0x"}};
  for (const auto& [typed, kept] : forms) {
    book.add("form", typed);
    EXPECT_EQ(book.get("form")->address, kept) << typed;
    EXPECT_TRUE(book.remove("form"));
  }
  // Unicode: full lower-case mapping and Unicode white space.
  book.add("\u3000\u00c9MILE\u00a0", "0x1");
  // The key is lower-cased but the stored name is merely trimmed, so the capital letter survives.
  EXPECT_EQ(book.get("\u00e9mile")->name, "\u00c9MILE");
  book.add("\u0130stanbul", "0x2");  // capital I with dot above lower-cases to i + U+0307
  EXPECT_TRUE(book.get("i\u0307stanbul").has_value());
  EXPECT_FALSE(book.get("istanbul").has_value());
  // Alice, Bob and the two names above; the loop removed each "form" entry again.
  EXPECT_EQ(book.count(), 4u);

  // These names are empty after trimming, including the one made of U+2003, a Unicode space. The
  // refusal must come before anything is stored, as the count afterwards confirms.
  for (const char* empty : {"", "   ", "\t\n", "\u2003"}) {
    try {
      book.add(empty, "0x1");
      ADD_FAILURE() << "accepted an empty name";
    } catch (const std::invalid_argument& err) {
      EXPECT_STREQ(err.what(), "Name cannot be empty");
    }
  }
  EXPECT_EQ(book.count(), 4u);
}

TEST(AddressBook, ReplaceKeepsPlaceAndRemove) {
  utils::ManualClock clock(100.0);
  AddressBook book(std::nullopt, clock);
  book.add("a", "0x1", "first", {"x"});
  book.add("b", "0x2");
  clock.set_wall(200.0);
  // "A" has the same key as "a", so the entry is overwritten in its old position. Name, address,
  // label, tags and time are all replaced; nothing is merged from the old entry.
  book.add("A", "0x3", "second", {"y", "z"});
  auto all = book.search("");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], (AddressBookEntry{"A", "0x3", "second", {"y", "z"}, 200.0}));
  EXPECT_EQ(all[1].name, "b");
  EXPECT_TRUE(book.remove(" B "));
  EXPECT_FALSE(book.remove("b"));
  EXPECT_EQ(book.count(), 1u);
  // New entries go to the end, after whatever is left.
  book.add("c", "0x4");
  EXPECT_EQ(book.search("")[1].name, "c");
}

TEST(AddressBook, ResolveRules) {
  AddressBook book;
  // "0x" plus 40 characters is 42, the length at which text counts as an address: it is returned
  // in lower case although the book is empty.
  const std::string upper = "0x" + std::string(40, 'A');
  EXPECT_EQ(book.resolve("  " + upper + " "), "0x" + std::string(40, 'a'));
  // 42 characters starting with "0X" is a name.
  const std::string big_x = "0X" + std::string(40, 'a');
  EXPECT_THROW(book.resolve(big_x), ContactNotFound);
  // A 41-character "0x" text that is a contact's name.
  const std::string short_name = "0x" + std::string(39, 'b');
  book.add(short_name, "0xfeed");
  EXPECT_EQ(book.resolve(short_name), "0xfeed");
  book.add("Carol", "0xcafe");
  EXPECT_EQ(book.resolve(" CAROL "), "0xcafe");
  try {
    book.resolve("  Dave ");
    ADD_FAILURE();
  } catch (const ContactNotFound& e) {
    // The message shows the name trimmed but in the case it was typed.
    EXPECT_STREQ(e.what(), "Name 'Dave' not found in address book");
  }
  // Length counts characters, not bytes.
  const std::string accented = "0x" + std::string(39, 'c') + "\u00c9";
  EXPECT_EQ(book.resolve(accented), "0x" + std::string(39, 'c') + "\u00e9");
}

TEST(AddressBook, SearchAndListOrder) {
  AddressBook book;
  book.add("Carol", "0x3", "friend of ALIce");
  book.add("bob", "0x2");
  book.add("Alice", "0x1");
  book.add("dan", "0x4", "", {"Work", "aLi"});
  book.add("eve", "0xa11ce");
  auto names = [](const std::vector<AddressBookEntry>& es) {
    std::vector<std::string> out;
    for (const auto& e : es) out.push_back(e.name);
    return out;
  };
  // One search term finds Carol by label, Alice by name and dan by tag, ignoring case. Results
  // come in insertion order, not by how well they match.
  EXPECT_EQ(names(book.search("ALI")), (std::vector<std::string>{"Carol", "Alice", "dan"}));
  // The term is trimmed too, and here it matches inside an address.
  EXPECT_EQ(names(book.search(" a11C ")), (std::vector<std::string>{"eve"}));
  EXPECT_EQ(names(book.search("")).size(), 5u);
  EXPECT_TRUE(book.search("zzz").empty());
  // list_all sorts by name without regard to case; a plain byte order would put "bob" after
  // "Carol".
  EXPECT_EQ(names(book.list_all()),
            (std::vector<std::string>{"Alice", "bob", "Carol", "dan", "eve"}));
}

TEST(AddressBook, FileRoundTripAndLayout) {
  TempDir dir;
  const std::string path = dir.file("address_book.json");
  utils::ManualClock clock(1750000000.25);
  {
    AddressBook book(path, clock);
    EXPECT_EQ(book.count(), 0u);
    EXPECT_FALSE(fs::exists(path));  // created by the first save
    book.add("Zo\u00eb", "0xAB", "caf\u00e9 \U0001F600", {"t1", "t2"});
    // A tiny time makes the number come out in exponent form, which the layout below pins.
    clock.set_wall(1e-05);
    book.add("bob", "cd");
  }
  // Keys are the normalised names, in insertion order. Text outside ASCII is escaped, the emoji as
  // a surrogate pair, and there is no newline at the end. Any change to the writer that alters a
  // single byte fails here.
  EXPECT_EQ(slurp(path),
            "{\n"
            "  \"zo\\u00eb\": {\n"
            "    \"name\": \"Zo\\u00eb\",\n"
            "    \"address\": \"0xab\",\n"
            "    \"label\": \"caf\\u00e9 \\ud83d\\ude00\",\n"
            "    \"tags\": [\n"
            "      \"t1\",\n"
            "      \"t2\"\n"
            "    ],\n"
            "    \"created_at\": 1750000000.25\n"
            "  },\n"
            "  \"bob\": {\n"
            "    \"name\": \"bob\",\n"
            "    \"address\": \"0xcd\",\n"
            "    \"label\": \"\",\n"
            "    \"tags\": [],\n"
            "    \"created_at\": 1e-05\n"
            "  }\n"
            "}");
  AddressBook again(path);
  // Two independent loads must agree, so reading the file does not change it.
  EXPECT_EQ(again.search(""), AddressBook(path).search(""));
  ASSERT_EQ(again.count(), 2u);
  EXPECT_EQ(again.get("ZOË")->label, "caf\u00e9 \U0001F600");
  EXPECT_EQ(again.get("bob")->created_at, 1e-05);
  EXPECT_EQ(again.search("")[0].name, "Zo\u00eb");

  // A missing name neither changes nor rewrites the file.
  const auto before = fs::last_write_time(path);
  const std::string text = slurp(path);
  EXPECT_FALSE(again.remove("nobody"));
  EXPECT_EQ(slurp(path), text);
  // The time stamp catches a rewrite with identical content, which the text comparison would miss.
  EXPECT_EQ(fs::last_write_time(path), before);
  EXPECT_TRUE(again.remove("ZOË"));
  EXPECT_EQ(AddressBook(path).count(), 1u);
  again.remove("bob");
  // Removing the last entry leaves an empty object in the file; the file itself is not deleted.
  EXPECT_EQ(slurp(path), "{}");
}

TEST(AddressBook, UnreadableFileIsKeptAside) {
  TempDir dir;
  const std::string path = dir.file("address_book.json");
  // Five ways to be malformed: no JSON, the wrong top-level type, an entry lacking fields, an
  // entry that is no object, and invalid UTF-8.
  const std::string bad_contents[] = {"{not json", "[1, 2]", "{\"a\": {\"name\": \"a\"}}",
                                      "{\"a\": 5}", "\xff\xfe"};
  for (const std::string& bad : bad_contents) {
    spit(path, bad);
    AddressBook book(path);
    EXPECT_EQ(book.count(), 0u);
    // Opening has already moved the bad file away, so the add below writes a new file and cannot
    // overwrite the old content.
    EXPECT_FALSE(fs::exists(path));
    book.add("x", "0x1");
    EXPECT_EQ(AddressBook(path).count(), 1u);
    // Clears the good book just saved, so the next round starts with only the kept copies in the
    // folder.
    fs::remove(path);
  }
  // The first copy gets the plain suffix and later ones a number, so no earlier copy is
  // overwritten. The fifth bad file therefore ends up under .4.
  EXPECT_EQ(slurp(dir.file("address_book.json.corrupt")), "{not json");
  EXPECT_EQ(slurp(dir.file("address_book.json.corrupt.1")), "[1, 2]");
  EXPECT_EQ(slurp(dir.file("address_book.json.corrupt.4")), "\xff\xfe");

  // A folder in place of the file is an error, not an empty book.
  fs::create_directory(path);
  EXPECT_THROW(AddressBook{path}, std::system_error);
}

// A "created_at" beyond the double range is a malformed book: refused by
// parse, kept aside at open.
TEST(AddressBook, NumbersBeyondTheDoubleRange) {
  TempDir dir;
  const std::string path = dir.file("address_book.json");
  // 1 followed by 309 zeros is 10^309, above the largest double of about 1.8 * 10^308. It is
  // written as an integer, without point or exponent, which sets it apart from the 1e400 case
  // below.
  const std::string huge = "1" + std::string(309, '0');
  for (const std::string& n : {huge, "-" + huge, "1" + std::string(400, '0')}) {
    SCOPED_TRACE(n.substr(0, 12));
    const std::string text = R"({"a": {"name": "a", "address": "0x1", "label": "", "tags": [], )"
                             R"("created_at": )" +
                             n + "}}";
    EXPECT_THROW(AddressBook::parse(text), std::invalid_argument);
    spit(path, text);
    EXPECT_EQ(AddressBook(path).count(), 0u);
    EXPECT_FALSE(fs::exists(path));
  }
  // A double beyond the range reads as infinity, like any other double.
  const auto entries = AddressBook::parse(
      R"({"a": {"name": "a", "address": "0x1", "label": "", "tags": [], "created_at": 1e400}})");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].second.created_at, std::numeric_limits<double>::infinity());
}

// Files of this process may grow to `bytes` at most while it lives (the
// signal that would end the process is ignored meanwhile), like a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // Must precede the lower limit: the default action of SIGXFSZ ends the process. With the
    // signal ignored, a write past the limit fails with an error the code under test can report.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old_;
    // Only the soft limit is lowered. The hard limit stays, because a process without privileges
    // could not raise it again in the destructor.
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  // Undoes the steps in reverse: the limit is lifted first, so no write can raise the signal once
  // the old handler is back.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  // A copy would restore the limit and the handler a second time, possibly while another limit is
  // in force.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

// A save that fails (a full file system) is the caller's error, and the book
// stays as its file is.
TEST(AddressBook, FailedSaveIsAnErrorAndChangesNothing) {
  TempDir dir;
  const std::string path = dir.file("address_book.json");
  AddressBook book(path);
  book.add("a", "0x1");
  const std::string saved = slurp(path);
  {
    // Half the current size is too small for the larger book and also for the replacement of "a"
    // below, whose file would be as long as the saved one.
    FileSizeLimit full(static_cast<rlim_t>(saved.size() / 2));
    EXPECT_THROW(book.add("b", "0x2", "a label that makes the file larger"), std::system_error);
    EXPECT_THROW(book.add("a", "0x3"), std::system_error);
  }
  EXPECT_EQ(book.count(), 1u);
  EXPECT_FALSE(book.get("b"));
  EXPECT_EQ(book.get("a")->address, "0x1");
  EXPECT_EQ(slurp(path), saved);
  {
    // Even an empty book needs the two bytes "{}", so with a limit of 1 the removal cannot be
    // saved either.
    FileSizeLimit full(1);
    EXPECT_THROW(book.remove("a"), std::system_error);
  }
  EXPECT_EQ(book.count(), 1u);
  EXPECT_EQ(book.resolve("a"), "0x1");
  EXPECT_EQ(AddressBook(path).count(), 1u);
  // No temporary file is left behind.
  std::size_t files = 0;
  // Exactly one regular file, the book itself, may remain after the three failed saves.
  for (const auto& e : fs::directory_iterator(dir.path())) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u);

  // A folder that does not exist is an error too.
  AddressBook nowhere(dir.file("missing-folder/address_book.json"));
  // Opening succeeded because an absent file means an empty book; the missing folder shows up at
  // the first save, and the entry is not kept.
  EXPECT_THROW(nowhere.add("a", "0x1"), std::system_error);
  EXPECT_EQ(nowhere.count(), 0u);
}

TEST(AddressBook, StaleTemporariesAreRemovedAtOpen) {
  TempDir dir;
  const std::string path = dir.file("address_book.json");
  AddressBook(path).add("a", "0x1");
  const std::string stale = dir.file(".address_book.json.tmp.x1Y2z3");
  spit(stale, "{\"a\": ");
  // Makes the leftover look an hour old. The test covers an old temporary file only and says
  // nothing about one that another process may still be writing.
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(1));
  EXPECT_EQ(AddressBook(path).count(), 1u);
  EXPECT_FALSE(fs::exists(stale));
}

TEST(AddressBook, WithoutPathNeverTouchesDisk) {
  TempDir dir;
  const fs::path old = fs::current_path();
  // Works from an empty folder so that a file written under any relative name would be seen. The
  // working directory belongs to the whole process, so it is put back before the folder is
  // deleted.
  fs::current_path(dir.path());
  {
    AddressBook book;
    book.add("a", "0x1");
    book.remove("a");
  }
  fs::current_path(old);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace tessaron::wallet
