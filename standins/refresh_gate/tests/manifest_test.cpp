/*
 * Checks the text formats an update depends on: SHA-256 digests, the update manifest, the backup
 * manifest in its two forms, and the journal. The round-trip tests build a struct, compare the
 * formatted text byte for byte, then parse that text back, so a change that alters writer and
 * reader together still fails. The refusal tests feed malformed texts to the parsers, and those
 * for the update manifest and the journal also match part of the error message. Everything happens
 * in memory, and no test depends on another.
 */
#include <gtest/gtest.h>

#include "digest.h"
#include "journal.h"
#include "manifest.h"

namespace refresh {
namespace {

// Digest of the three bytes "abc", which is why the entries that carry it give size 3.
const std::string kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// Digest of zero bytes, paired with size 0 below.
const std::string kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(Digest, KnownVectors) {
  EXPECT_EQ(Sha256Hex("abc"), kAbc);
  EXPECT_EQ(Sha256Hex(""), kEmpty);
  EXPECT_TRUE(IsSha256Hex(kAbc));
  // Dropping the first digit leaves 63 characters, one short of a full digest.
  EXPECT_FALSE(IsSha256Hex(kAbc.substr(1)));
  // The right digest in upper case is still refused, so a digest has a single spelling and can be
  // compared as plain text.
  EXPECT_FALSE(IsSha256Hex("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"));
}

TEST(Manifest, ReadsWhatItWrites) {
  Manifest m;
  m.releaseDate = 133000000000000000ull;
  // The name holds a space on purpose. It is the last item of its line, so the parser can take the
  // rest of the line as the name.
  m.files.push_back({"core", 3, kAbc, "engine file.bin"});
  m.files.push_back({"data", 0, kEmpty, "rules.dat"});
  const std::string text = FormatManifest(m);
  EXPECT_EQ(text,
            "ZEP-UPDATE-MANIFEST 1\nrelease_date 133000000000000000\nfile core 3 " + kAbc +
                " engine file.bin\nfile data 0 " + kEmpty + " rules.dat\n");
  Manifest back;
  std::string error;
  ASSERT_TRUE(ParseManifest(text, &back, &error)) << error;
  EXPECT_EQ(back.releaseDate, m.releaseDate);
  // Stops the test here on a wrong count, since the indexing below would otherwise read past the
  // end of the vector.
  ASSERT_EQ(back.files.size(), 2u);
  EXPECT_EQ(back.files[0].name, "engine file.bin");
  EXPECT_EQ(back.files[1].target, "data");
}

TEST(Manifest, AcceptsCrLfAndBlankLines) {
  Manifest m;
  std::string error;
  // One carriage return at the end of a line belongs to the line ending and must not end up in the
  // name, which has to read back as plain "a". The empty second line is skipped.
  ASSERT_TRUE(ParseManifest("ZEP-UPDATE-MANIFEST 1\r\n\r\nrelease_date 5\r\nfile data 3 " + kAbc + " a\r\n", &m, &error))
      << error;
  EXPECT_EQ(m.releaseDate, 5u);
  EXPECT_EQ(m.files.at(0).name, "a");
}

// The cases change one thing at a time in an otherwise plausible manifest. For example,
// 18446744073709551616 is 2^64, one more than an unsigned 64-bit date can hold. In "a\r\r\n" only
// one carriage return counts as line ending; the other stays in the name and makes it invalid.
TEST(Manifest, RefusesMalformedTexts) {
  // Middle of a valid file line, with the spaces on both sides included: a case puts the target
  // before it and the name after it. With nothing after it, the name is empty.
  const std::string file = " 3 " + kAbc + " ";
  struct Case {
    std::string text;
    std::string why;
  } cases[] = {
      {"", "not an update manifest"},
      {"ZEP-UPDATE-MANIFEST 2\nrelease_date 1\n", "not an update manifest"},
      {"ZEP-UPDATE-MANIFEST 1\n", "no release_date"},
      {"ZEP-UPDATE-MANIFEST 1\nrelease_date x\n", "bad release date"},
      {"ZEP-UPDATE-MANIFEST 1\nrelease_date 18446744073709551616\n", "bad release date"},
      {"ZEP-UPDATE-MANIFEST 1\nrelease_date 1\nrelease_date 2\n", "second release_date"},
      {"ZEP-UPDATE-MANIFEST 1\nrelease_date 1\nfile bin" + file + "a\n", "unknown target"},
      {"ZEP-UPDATE-MANIFEST 1\nrelease_date 1\nfile core -3 " + kAbc + " a\n", "bad size"},
      {"ZEP-UPDATE-MANIFEST 1\nrelease_date 1\nfile core 3 abc a\n", "bad sha-256 digest"},
      {"ZEP-UPDATE-MANIFEST 1\nrelease_date 1\nfile core" + file + "../a\n", "not a bare file name"},
      {"ZEP-UPDATE-MANIFEST 1\nrelease_date 1\nfile core" + file + "sub\\a\n", "not a bare file name"},
      {"ZEP-UPDATE-MANIFEST 1\nrelease_date 1\nfile core" + file + "..\n", "not a bare file name"},
      {"ZEP-UPDATE-MANIFEST 1\nrelease_date 1\nfile core" + file + "\n", "not a bare file name"},
      {"ZEP-UPDATE-MANIFEST 1\nrelease_date 1\nfile core" + file + "a\r\r\n", "not a bare file name"},
      {"ZEP-UPDATE-MANIFEST 1\nrelease_date 1\nfile core" + file + "a\tb\n", "not a bare file name"},
      {"ZEP-UPDATE-MANIFEST 1\nrelease_date 1\nfile core" + file + "a\nfile core" + file + "a\n", "file listed twice"},
      {"ZEP-UPDATE-MANIFEST 1\nrelease_date 1\nremove a\n", "unknown item"},
      // The update writes this file itself; listed too, the backup would name it twice.
      {"ZEP-UPDATE-MANIFEST 1\nrelease_date 1\nfile data" + file + "release_date.txt\n", "installed date file"},
      {"ZEP-UPDATE-MANIFEST 1\nrelease_date 1\nfile data" + file + "release_manifest.txt\n", "installed manifest"},
      // Names of the library's own journal and temporary files.
      {"ZEP-UPDATE-MANIFEST 1\nrelease_date 1\nfile core" + file + ".refresh-journal\n", "keeps for itself"},
      {"ZEP-UPDATE-MANIFEST 1\nrelease_date 1\nfile data" + file + ".refresh~0\n", "keeps for itself"},
  };
  for (const Case& c : cases) {
    Manifest m;
    std::string error;
    EXPECT_FALSE(ParseManifest(c.text, &m, &error)) << c.text;
    // Looks for a part of the message, so a text refused for some other reason than the intended
    // one fails the test, while the rest of the wording may change.
    EXPECT_NE(error.find(c.why), std::string::npos) << c.text << " -> " << error;
  }
}

// A file is identified by target and name together, so "a" in core and "a" in data are two files.
// The duplicate check must not compare names alone.
TEST(Manifest, SameNameInBothTargetsIsFine) {
  Manifest m;
  std::string error;
  EXPECT_TRUE(ParseManifest("ZEP-UPDATE-MANIFEST 1\nrelease_date 1\nfile core 3 " + kAbc + " a\nfile data 3 " + kAbc +
                                " a\n",
                            &m, &error))
      << error;
  // The same name is refused under data in the cases above, so the reserved-name check has to look
  // at the target too.
  EXPECT_TRUE(ParseManifest("ZEP-UPDATE-MANIFEST 1\nrelease_date 1\nfile core 3 " + kAbc + " release_date.txt\n", &m,
                            &error))
      << "only the data folder holds the date: " << error;
}

TEST(BackupManifest, TheGenerationFormReadsWhatItWrites) {
  BackupManifest b;
  // A generation name is "gen-" followed by 16 lower-case hex digits.
  b.generation = "gen-0123456789abcdef";
  b.files.push_back({true, "data", 3, kAbc, "release_date.txt"});
  const std::string text = FormatBackupManifest(b);
  // Setting a generation is what selects header version 2 and adds the generation line; without
  // one the writer produces version 1, as the next test shows.
  EXPECT_EQ(text, "ZEP-UPDATE-BACKUP 2\ngeneration gen-0123456789abcdef\npresent data 3 " + kAbc + " release_date.txt\n");
  BackupManifest back;
  std::string error;
  ASSERT_TRUE(ParseBackupManifest(text, &back, &error)) << error;
  EXPECT_EQ(back.generation, b.generation);
  // Version 2 needs exactly one well-formed generation, and version 1 must not have any. The last
  // text has a valid generation and fails only because .refresh~3 is a temporary name of the
  // update.
  const char* refused[] = {
      "ZEP-UPDATE-BACKUP 2\nabsent data x\n",                                         // no generation
      "ZEP-UPDATE-BACKUP 2\ngeneration gen-0123\n",                                   // short name
      "ZEP-UPDATE-BACKUP 2\ngeneration ../gen-0123456789abcdef\n",                    // not a name
      "ZEP-UPDATE-BACKUP 2\ngeneration gen-0123456789abcdef\ngeneration gen-0123456789abcdee\n",
      "ZEP-UPDATE-BACKUP 1\ngeneration gen-0123456789abcdef\n",                       // not in the first form
      "ZEP-UPDATE-BACKUP 2\ngeneration gen-0123456789abcdef\nabsent core .refresh~3\n",
  };
  for (const char* text : refused) EXPECT_FALSE(ParseBackupManifest(text, &back, &error)) << text;
}

TEST(BackupManifest, ReadsWhatItWrites) {
  BackupManifest b;
  b.files.push_back({true, "core", 3, kAbc, "a.bin"});
  // An absent entry has no content to describe, so its size and digest are left out of the written
  // line, which goes straight from target to name.
  b.files.push_back({false, "data", 0, "", "new.dat"});
  const std::string text = FormatBackupManifest(b);
  EXPECT_EQ(text, "ZEP-UPDATE-BACKUP 1\npresent core 3 " + kAbc + " a.bin\nabsent data new.dat\n");
  BackupManifest back;
  std::string error;
  ASSERT_TRUE(ParseBackupManifest(text, &back, &error)) << error;
  ASSERT_EQ(back.files.size(), 2u);
  EXPECT_TRUE(back.files[0].present);
  EXPECT_FALSE(back.files[1].present);
  EXPECT_EQ(back.files[1].name, "new.dat");
  EXPECT_FALSE(ParseBackupManifest("ZEP-UPDATE-BACKUP 1\nabsent data ../x\n", &back, &error));
  // Same rule as in the update manifest: the second carriage return stays in the name and spoils
  // it.
  EXPECT_FALSE(ParseBackupManifest("ZEP-UPDATE-BACKUP 1\nabsent data x\r\r\n", &back, &error));
  EXPECT_FALSE(ParseBackupManifest("ZEP-UPDATE-MANIFEST 1\n", &back, &error));
}

TEST(Journal, ReadsWhatItWrites) {
  Journal j;
  j.haveDate = true;
  j.releaseDate = 42;
  j.generation = "gen-00000000000000ff";
  // The folder is absolute and contains a space; like a file name, it comes last on its line so
  // that it can be read whole.
  j.backupFolder = "/var/lib/zep backup/zepsdk6";
  // A rename step carries the temporary name and then the final one. A remove step has no
  // temporary file, so that field is empty and its line holds one name less.
  j.steps = {{true, "core", ".refresh~0", "engine bin"}, {true, "data", ".refresh~1", "release_date.txt"},
             {false, "data", "", "old.dat"}};
  const std::string text = FormatJournal(j);
  EXPECT_EQ(text,
            "ZEP-UPDATE-JOURNAL 1\nrelease_date 42\nbackup gen-00000000000000ff /var/lib/zep backup/zepsdk6\n"
            "rename core .refresh~0 engine bin\nrename data .refresh~1 release_date.txt\nremove data old.dat\n");
  Journal back;
  std::string error;
  ASSERT_TRUE(ParseJournal(text, &back, &error)) << error;
  // Formatting the parsed journal again compares every written field in one go, including the
  // order of the steps.
  EXPECT_EQ(FormatJournal(back), text);
  // The same struct still holds three steps from the parse above, so the empty list expected below
  // also proves that parsing clears old content.
  ASSERT_TRUE(ParseJournal("ZEP-UPDATE-JOURNAL 1\n", &back, &error)) << "nothing to do is a journal too";
  EXPECT_TRUE(back.steps.empty());
}

// A temporary name must be .refresh~ followed by digits only, so both ".refresh~" and
// ".refresh~1x" fail. Final names must be bare, which keeps a rename or remove inside its target
// folder. One file may not appear in two steps, even when one renames and the other removes it,
// and two renames may not use the same temporary file.
TEST(Journal, RefusesWhatItNeverWrites) {
  struct Case {
    std::string text;
    std::string why;
  } cases[] = {
      {"", "not an update journal"},
      {"ZEP-UPDATE-JOURNAL 2\n", "not an update journal"},
      {"ZEP-UPDATE-JOURNAL 1\nrename core tmp a\n", "bad temporary name"},
      {"ZEP-UPDATE-JOURNAL 1\nrename core .refresh~ a\n", "bad temporary name"},
      {"ZEP-UPDATE-JOURNAL 1\nrename core .refresh~1x a\n", "bad temporary name"},
      {"ZEP-UPDATE-JOURNAL 1\nrename core .refresh~1 ../a\n", "not a bare file name"},
      {"ZEP-UPDATE-JOURNAL 1\nrename core .refresh~1 .refresh-journal\n", "not a bare file name"},
      {"ZEP-UPDATE-JOURNAL 1\nremove data /etc/passwd\n", "not a bare file name"},
      {"ZEP-UPDATE-JOURNAL 1\nremove bin a\n", "unknown target"},
      {"ZEP-UPDATE-JOURNAL 1\nrename core .refresh~1 a\nremove core a\n", "listed twice"},
      {"ZEP-UPDATE-JOURNAL 1\nrename core .refresh~1 a\nrename core .refresh~1 b\n", "temporary name listed twice"},
      {"ZEP-UPDATE-JOURNAL 1\nbackup gen-00000000000000ff relative/folder\n", "bad backup folder"},
      {"ZEP-UPDATE-JOURNAL 1\nbackup gen-00000000000000ff /a\tb\n", "bad backup folder"},
      {"ZEP-UPDATE-JOURNAL 1\nbackup ../x /a\n", "bad generation name"},
      {"ZEP-UPDATE-JOURNAL 1\nrelease_date 1\nrelease_date 2\n", "second release_date"},
      {"ZEP-UPDATE-JOURNAL 1\ncopy core a b\n", "unknown item"},
  };
  for (const Case& c : cases) {
    Journal j;
    std::string error;
    EXPECT_FALSE(ParseJournal(c.text, &j, &error)) << c.text;
    EXPECT_NE(error.find(c.why), std::string::npos) << c.text << " -> " << error;
  }
}

}  // namespace
}  // namespace refresh
