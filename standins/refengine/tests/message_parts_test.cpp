// How the reference engine takes a message apart: text, parts, kinds, names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message_parts.h"

namespace refengine {
namespace {

// A part with its content copied out in place of the offsets, so that expected parts can be
// written as literals and compared as a whole.
struct Part {
  std::int32_t kind;
  std::string name;
  std::string type;
  std::string content;
  bool operator==(const Part&) const = default;
};

// Checks the offsets of each part before cutting its content out of the body. The checks are
// EXPECT because ASSERT cannot be used in a function that returns a value.
std::vector<Part> PartsOf(const MessageParts& m) {
  std::vector<Part> out;
  for (const MessagePart& p : m.parts) {
    EXPECT_LE(p.begin, p.end);
    EXPECT_LE(p.end, m.body.size());
    out.push_back({p.kind, p.name, p.type, m.body.substr(p.begin, p.end - p.begin)});
  }
  return out;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Part;
// a failed comparison then prints readable fields.
void PrintTo(const Part& p, std::ostream* os) {
  *os << "{" << p.kind << ", '" << p.name << "', '" << p.type << "', '" << p.content << "'}";
}

// Combines the awkward forms in one message: a header name in odd case, a folded header line, a
// quoted boundary that holds a ';', a nested multipart, escaped quotes in a file name, and a
// disposition file name that wins over the "name" of the content type. The line end before a
// boundary line belongs to the boundary, so the expected contents lack it.
const char kMixed[] =
    "From: a@example.org\r\n"
    "content-TYPE: Multipart/Mixed;\r\n"
    "\tBoundary=\"b;1\"\r\n"
    "\r\n"
    "preamble, never a part\r\n"
    "--b;1\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "Dear customer,\r\nconfirm here.\r\n"
    "--b;1\r\n"
    "Content-Type: multipart/alternative; boundary=inner\r\n"
    "\r\n"
    "--inner\r\n"
    "\r\n"
    "plain alternative\r\n"
    "--inner\r\n"
    "Content-Type: text/html\r\n"
    "\r\n"
    "<p>html alternative</p>\r\n"
    "--inner--\r\n"
    "--b;1\r\n"
    "Content-Type: application/pdf; name=\"ignored.pdf\"\r\n"
    "Content-Disposition: attachment; filename=\"in \\\"voice\\\".pdf\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "JVBERi0=\r\n"
    "--b;1\r\n"
    "Content-Type: image/png\r\n"
    "Content-ID: <logo@example.org>\r\n"
    "\r\n"
    "PNG\r\n"
    "--b;1\r\n"
    "Content-Type: text/html; name=account-verification.html\r\n"
    "\r\n"
    "<form>\r\n"
    "--b;1--\r\n"
    "epilogue, never a part\r\n";

TEST(SplitMessage, TextAndPartsOfMessages) {
  struct Case {
    const char* name;
    std::string message;
    // The contents of the kPartText parts, joined by a single LF even when the message itself uses
    // CRLF. Attachments, embedded parts and named HTML parts add nothing to it.
    std::string text;
    std::vector<Part> parts;
  };
  const std::vector<Case> cases = {
      {"a plain message is its own text", "Subject: hi\r\n\r\nHello\r\nthere\r\n", "Hello\r\nthere\r\n",
       {{kPartText, "", "", "Hello\r\nthere\r\n"}}},
      {"no empty line: all header, no body", "Subject: hi\r\nX: y", "", {{kPartText, "", "", ""}}},
      {"LF line ends", "Subject: hi\n\nbody\n", "body\n", {{kPartText, "", "", "body\n"}}},
      {"a message that is one attachment", "Content-Type: application/zip\n\nPK", "",
       {{kPartOther, "", "application/zip", "PK"}}},
      {"multipart with nested alternatives, attachments, embedded and named parts", kMixed,
       "Dear customer,\r\nconfirm here.\nplain alternative\n<p>html alternative</p>",
       {{kPartText, "", "text/plain", "Dear customer,\r\nconfirm here."},
        {kPartText, "", "", "plain alternative"},
        {kPartText, "", "text/html", "<p>html alternative</p>"},
        {kPartAttachment, "in \"voice\".pdf", "application/pdf", "JVBERi0="},
        {kPartEmbedded, "", "image/png", "PNG"},
        {kPartOther, "account-verification.html", "text/html", "<form>"}}},
      {"a missing closing line ends the last part at the end",
       "Content-Type: multipart/mixed; boundary=x\n\n--x\n\none\n--x\nContent-Type: text/csv\n\na,b\n", "one",
       {{kPartText, "", "", "one"}, {kPartOther, "", "text/csv", "a,b\n"}}},
      {"a longer boundary is not this one",
       "Content-Type: multipart/mixed; boundary=x\n\n--x\n\none\n--xy\ntwo\n--x--\n", "one\n--xy\ntwo",
       {{kPartText, "", "", "one\n--xy\ntwo"}}},
      {"multipart without a boundary is one part", "Content-Type: multipart/mixed\n\n--x\n\none\n", "",
       {{kPartOther, "", "multipart/mixed", "--x\n\none\n"}}},
      {"multipart without any boundary line is one part", "Content-Type: multipart/mixed; boundary=x\n\nhidden\n",
       "", {{kPartOther, "", "multipart/mixed", "hidden\n"}}},
      {"a closing line before any part: one part", "Content-Type: multipart/mixed; boundary=x\n\nhidden\n--x--\n",
       "", {{kPartOther, "", "multipart/mixed", "hidden\n--x--\n"}}},
      {"a part without headers or body", "Content-Type: multipart/mixed; boundary=x\n\n--x\n--x--\n", "",
       {{kPartText, "", "", ""}}},
  };
  for (const Case& c : cases) {
    // Puts the case's name into each failure message, as all cases share the same two checks.
    SCOPED_TRACE(c.name);
    const MessageParts m = SplitMessage(c.message);
    EXPECT_EQ(m.text, c.text);
    EXPECT_EQ(PartsOf(m), c.parts);
  }
}

TEST(SplitMessage, ManyOrDeeplyNestedPartsStayBounded) {
  std::string many = "Content-Type: multipart/mixed; boundary=x\n\n";
  // There is no closing line, and each round opens another part, so the message offers 1000 of
  // them; the result has to stop at kMaxParts.
  for (int i = 0; i < 1000; ++i) many += "--x\n\np\n";
  const MessageParts m = SplitMessage(many);
  EXPECT_EQ(m.parts.size(), kMaxParts);

  // Nine multipart levels: the innermost one is not split any more.
  std::string deep = "Content-Type: multipart/mixed; boundary=b0\n\n";
  // Each round opens a part of the previous boundary and declares the next one inside it: level 1
  // writes "--b0" and declares b1. Together with the outermost header that makes kMaxNesting + 1
  // multipart levels.
  for (int level = 1; level <= kMaxNesting; ++level)
    deep += "--b" + std::to_string(level - 1) + "\nContent-Type: multipart/mixed; boundary=b" +
            std::to_string(level) + "\n\n";
  // "b8" is the boundary declared last only while kMaxNesting is 8; a change of that limit needs a
  // change here and in the expected content below.
  deep += "--b8\n\ninnermost\n";
  const MessageParts d = SplitMessage(deep);
  // ASSERT, because the lines after it index the first part.
  ASSERT_EQ(d.parts.size(), 1u);
  EXPECT_EQ(d.parts[0].type, "multipart/mixed");
  EXPECT_EQ(d.parts[0].kind, kPartOther);
  // No boundary is closed, so the part runs to the end of the body and its begin alone is enough
  // to cut it out.
  EXPECT_EQ(d.body.substr(d.parts[0].begin), "--b8\n\ninnermost\n");
}

}  // namespace
}  // namespace refengine
