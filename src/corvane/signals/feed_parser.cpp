/*
 * Turns the bytes of an RSS or Atom feed into JSON items of one common shape. The charset is
 * settled first, from the byte-order mark, the XML declaration or the Content-Type, and text in a
 * charset outside the parser's list is converted to UTF-8. Expat callbacks then build a flat
 * Document whose elements refer to each other by index, with a stack of open elements telling
 * where new ones belong. FeedReader looks up children in that finished tree, and a function per
 * format picks the fields and hands them to feed_item, which rejects entries without a title.
 */
#include "corvane/signals/feed_parser.h"

#include <expat.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "corvane/platform/charset.h"
#include "corvane/platform/unicode.h"
#include "corvane/signals/keywords.h"

namespace corvane::signals {
namespace {

// Expat joins a namespace and a local name with this character; neither may
// contain a blank.
constexpr char kNamespaceSeparator = ' ';

// The elements of a document in document order, flat, so no depth of nesting can
// exhaust the stack while building, walking or freeing it.
struct Element {
  std::string ns;  // "" without a namespace
  std::string local;
  std::vector<std::pair<std::string, std::string>> attributes;  // local names
  std::string text;  // the character data before the first child element
  // Indices into Document::elements and not pointers, because that vector moves its elements as it
  // grows.
  std::vector<std::size_t> children;
  // The root keeps 0 too, so this value alone does not tell the root from a child of the root.
  std::size_t parent = 0;
};

struct Document {
  std::vector<Element> elements;  // [0] is the root once parsed
  // Used as a stack: the last entry is the innermost open element, the one that receives text and
  // children.
  std::vector<std::size_t> open;  // the elements whose end tag is still to come
};

// Splits at the first separator: "some-uri title" gives {"some-uri", "title"}, and a plain "title"
// gives {"", "title"}.
std::pair<std::string, std::string> split_name(const XML_Char* name) {
  std::string_view full(name);
  const std::size_t cut = full.find(kNamespaceSeparator);
  if (cut == std::string_view::npos) return {"", std::string(full)};
  return {std::string(full.substr(0, cut)), std::string(full.substr(cut + 1))};
}

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
  auto& doc = *static_cast<Document*>(data);
  Element element;
  std::tie(element.ns, element.local) = split_name(name);
  // Expat passes names and values alternately, ended by a null pointer, hence the step of two.
  // Attribute namespaces are dropped.
  for (std::size_t i = 0; attributes[i] != nullptr; i += 2) {
    element.attributes.emplace_back(split_name(attributes[i]).second, attributes[i + 1]);
  }
  // The index must be taken before the element is appended, as it is the position the element is
  // about to get. The parent is linked before the append as well, and reached by index, since
  // push_back may move it.
  const std::size_t index = doc.elements.size();
  if (!doc.open.empty()) {
    element.parent = doc.open.back();
    doc.elements[element.parent].children.push_back(index);
  }
  doc.elements.push_back(std::move(element));
  doc.open.push_back(index);
}

// Closing an element only takes it off the stack; the element itself stays in the document.
void XMLCALL on_end(void* data, const XML_Char*) {
  auto& doc = *static_cast<Document*>(data);
  if (!doc.open.empty()) doc.open.pop_back();
}

// Expat may deliver one run of text in several calls, so the text is appended and not assigned.
// For <a>x<b>y</b>z</a>, a keeps "x" and b keeps "y", while "z" is ignored because a already has a
// child.
void XMLCALL on_text(void* data, const XML_Char* text, int length) {
  auto& doc = *static_cast<Document*>(data);
  if (doc.open.empty()) return;
  Element& element = doc.elements[doc.open.back()];
  if (element.children.empty()) element.text.append(text, static_cast<std::size_t>(length));
}

struct ParserDeleter {
  void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

// The value of `key=` in `text` (quotes removed), by plain byte comparison: the
// text around it may be in any charset.
std::string attribute_value(std::string_view text, std::string_view key) {
  for (std::size_t at = 0; (at = text.find(key, at)) != std::string_view::npos; at += key.size()) {
    std::size_t pos = at + key.size();
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\r' || text[pos] == '\n')) ++pos;
    // The key stood there without a "=", so the search goes on behind it; the first occurrence
    // with one decides the result, even if its value is empty.
    if (pos >= text.size() || text[pos] != '=') continue;
    ++pos;
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    // A zero byte stands for an unquoted value, which then ends at the first character outside the
    // set accepted below: "charset=euc-jp; x=1" gives "euc-jp".
    const char quote = pos < text.size() && (text[pos] == '"' || text[pos] == '\'') ? text[pos++] : '\0';
    std::string value;
    while (pos < text.size() && text[pos] != quote &&
           (std::isalnum(static_cast<unsigned char>(text[pos])) || std::strchr("._:-", text[pos]) != nullptr)) {
      value += text[pos++];
    }
    return value;
  }
  return {};
}

// The charset named by the XML declaration, else by the Content-Type; "" when
// neither names one (or a byte-order mark decides, which the parser reads itself).
std::string named_charset(std::string_view xml, std::string_view content_type) {
  // A byte-order mark overrules both names, so the empty result leaves the choice to the parser.
  if (xml.starts_with("\xEF\xBB\xBF") || xml.starts_with("\xFE\xFF") || xml.starts_with("\xFF\xFE")) return {};
  std::string_view head = xml.substr(0, 512);
  while (!head.empty() && (head.front() == ' ' || head.front() == '\t' || head.front() == '\r' || head.front() == '\n')) {
    head.remove_prefix(1);
  }
  if (head.starts_with("<?xml")) {
    // Cutting at "?>" keeps an encoding attribute of a later element from being taken for the
    // declaration's. If the end is not within the 512 bytes, all of them are searched.
    const std::string value = attribute_value(head.substr(0, head.find("?>")), "encoding");
    if (!value.empty()) return value;
  }
  // The key search is case-sensitive, so "Charset=" in a header is found only after lower-casing;
  // the charset name comes back in lower case too.
  std::string lowered(content_type);
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return attribute_value(lowered, "charset");
}

// The parser reads these itself; every other charset is turned into UTF-8 first.
bool parser_reads(std::string_view charset) {
  const std::string name = platform::lower(charset);
  return name == "utf-8" || name == "utf8" || name == "utf-16" || name == "us-ascii" || name == "iso-8859-1";
}

// There are three ways in: a charset outside the parser's list is converted and parsed as UTF-8,
// one given by the Content-Type alone is forced on the parser, and otherwise the document speaks
// for itself. Failed conversion and malformed XML both surface as FeedParseError.
Document parse_document(std::string_view xml, std::string_view content_type) {
  const std::string charset = named_charset(xml, content_type);
  std::string decoded;
  const char* parse_as = nullptr;  // nullptr: as the document says
  if (!charset.empty() && !parser_reads(charset)) {
    std::optional<std::string> utf8;
    try {
      utf8 = platform::decode_named_charset(xml, charset);
    } catch (const ValueError& e) {
      throw FeedParseError(e.what());
    }
    if (!utf8) throw FeedParseError(fmt::format("feed is not valid {} text", charset));
    decoded = std::move(*utf8);
    // The view now points into decoded, which is declared outside this block because it must live
    // until parsing ends.
    xml = decoded;
    parse_as = "UTF-8";  // overrides the declaration, which names the charset it had
  } else if (!charset.empty() && platform::lower(named_charset(xml, {})) != platform::lower(charset)) {
    // With an empty content type, named_charset returns just the declaration's name, so a
    // difference from charset shows that the header supplied it.
    parse_as = charset.c_str();  // named by the Content-Type only
  }
  // The smart pointer frees the parser on the throwing paths as well.
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserDeleter> parser(
      XML_ParserCreateNS(parse_as, kNamespaceSeparator));
  if (!parser) throw std::bad_alloc();
  Document doc;
  // The callbacks cast this pointer back to Document, so doc must stay at this address until the
  // last XML_Parse call.
  XML_SetUserData(parser.get(), &doc);
  XML_SetElementHandler(parser.get(), on_start, on_end);
  XML_SetCharacterDataHandler(parser.get(), on_text);
  // Fed in pieces, since XML_Parse takes an int length.
  constexpr std::size_t kPiece = 1 << 20;
  std::size_t offset = 0;
  // The body runs at least once, so empty input still gets a final call, which expat rejects for
  // lacking a root element. Otherwise the flag goes with the piece that reaches the end: 2.5 MiB
  // is fed as 1, 1 and 0.5 MiB, with only the third marked last.
  do {
    const std::size_t length = std::min(kPiece, xml.size() - offset);
    const bool last = offset + length == xml.size();
    if (XML_Parse(parser.get(), xml.data() + offset, static_cast<int>(length), last ? 1 : 0) != XML_STATUS_OK) {
      throw FeedParseError(fmt::format("{}: line {}, column {}", XML_ErrorString(XML_GetErrorCode(parser.get())),
                                       XML_GetCurrentLineNumber(parser.get()),
                                       XML_GetCurrentColumnNumber(parser.get())));
    }
    offset += length;
  } while (offset < xml.size());
  return doc;
}

bool has_text(const std::string& text) { return !platform::strip(text).empty(); }

// Keeps a reference to the document, which must outlive the reader. Indices are not range-checked;
// they are expected to come from an element's children list.
class FeedReader {
 public:
  explicit FeedReader(const Document& doc) : doc_(doc) {}

  const Element& at(std::size_t index) const { return doc_.elements[index]; }

  // The text of the first direct child of that name without a namespace, else the
  // first non-empty text among the direct children of that local name.
  std::optional<std::string> child_text(const Element& element, std::string_view name) const {
    for (std::size_t index : element.children) {
      const Element& child = at(index);
      if (child.ns.empty() && child.local == name) {
        if (has_text(child.text)) return child.text;
        // A blank plain child ends this pass, but the next pass may still find text elsewhere: an
        // empty <title/> followed by a namespaced title holding "A" gives "A". The text is
        // returned untrimmed.
        break;
      }
    }
    for (std::size_t index : element.children) {
      const Element& child = at(index);
      if (child.local == name && has_text(child.text)) return child.text;
    }
    return std::nullopt;
  }

  // Returns the first match even if it is blank, so child_text_ns gives null for a blank first
  // child without trying later ones of the same name.
  const Element* child(const Element& element, std::string_view ns, std::string_view local) const {
    for (std::size_t index : element.children) {
      const Element& c = at(index);
      if (c.ns == ns && c.local == local) return &c;
    }
    return nullptr;
  }

  std::optional<std::string> child_text_ns(const Element& element, std::string_view ns, std::string_view local) const {
    const Element* c = child(element, ns, local);
    if (c == nullptr || !has_text(c->text)) return std::nullopt;
    return c->text;
  }

 private:
  const Document& doc_;
};

// The options run from left to right and stop being called once one yields a value, so their order
// is their priority.
template <typename... Options>
std::optional<std::string> first_of(Options&&... options) {
  std::optional<std::string> found;
  ((found ? void() : void(found = options())), ...);
  return found;
}

// A null result tells the caller to drop the item, which happens when nothing is left of the title
// after cleaning. A missing body becomes "", while a missing link, date or author becomes null;
// link and date are passed on as found.
nlohmann::json feed_item(const std::optional<std::string>& title, const std::optional<std::string>& link,
                         const std::optional<std::string>& date, const std::optional<std::string>& description,
                         const std::optional<std::string>& author) {
  const std::string clean_title = title ? clean_text(*title) : "";
  if (clean_title.empty()) return nullptr;
  const std::string clean_author = author ? clean_text(*author) : "";
  return {
      {"title", clean_title},
      {"url", link ? nlohmann::json(*link) : nlohmann::json(nullptr)},
      {"published_at", date ? nlohmann::json(*date) : nlohmann::json(nullptr)},
      {"body_text", description ? clean_text(*description) : ""},
      {"author", clean_author.empty() ? nlohmann::json(nullptr) : nlohmann::json(clean_author)},
  };
}

// Serves both RSS flavours: the fields of RSS 1.0 items carry a namespace and are found by the
// second pass of child_text, as is a namespaced "encoded" body. A source element wins over an
// author element.
nlohmann::json rss_item(const FeedReader& reader, const Element& item) {
  return feed_item(
      reader.child_text(item, "title"), reader.child_text(item, "link"),
      first_of([&] { return reader.child_text(item, "pubDate"); }, [&] { return reader.child_text(item, "date"); },
               [&] { return reader.child_text_ns(item, DUBLIN_CORE_NAMESPACE, "date"); }),
      first_of([&] { return reader.child_text(item, "description"); },
               [&] { return reader.child_text(item, "encoded"); }),
      first_of([&] { return reader.child_text(item, "source"); }, [&] { return reader.child_text(item, "author"); }));
}

nlohmann::json atom_entry(const FeedReader& reader, const Element& entry) {
  std::optional<std::string> link;
  // Atom keeps the address in the href attribute and not in the element's text; an empty href
  // leaves the link null.
  if (const Element* element = reader.child(entry, ATOM_NAMESPACE, "link")) {
    for (const auto& [name, value] : element->attributes) {
      if (name == "href") {
        if (!value.empty()) link = value;
        break;
      }
    }
  }
  std::optional<std::string> author;
  // The name sits one level deeper, in a name element inside author, so two lookups are needed.
  if (const Element* element = reader.child(entry, ATOM_NAMESPACE, "author")) {
    author = reader.child_text_ns(*element, ATOM_NAMESPACE, "name");
  }
  return feed_item(reader.child_text_ns(entry, ATOM_NAMESPACE, "title"), link,
                   first_of([&] { return reader.child_text_ns(entry, ATOM_NAMESPACE, "published"); },
                            [&] { return reader.child_text_ns(entry, ATOM_NAMESPACE, "updated"); }),
                   reader.child_text_ns(entry, ATOM_NAMESPACE, "summary"), author);
}

}  // namespace

std::vector<nlohmann::json> parse_rss_items(std::string_view xml, std::string_view content_type) {
  const Document doc = parse_document(xml, content_type);
  std::vector<nlohmann::json> items;
  if (doc.elements.empty()) return items;
  const FeedReader reader(doc);
  auto add = [&](nlohmann::json item) {
    if (!item.is_null()) items.push_back(std::move(item));
  };
  // Document order is the order the elements were opened in; [0] is the root.
  for (std::size_t i = 1; i < doc.elements.size(); ++i) {
    // The flat list makes this match items at any depth below the root, such as those inside a
    // channel element.
    const Element& e = doc.elements[i];
    if (e.ns.empty() && e.local == "item") add(rss_item(reader, e));
  }
  for (std::size_t i = 1; i < doc.elements.size(); ++i) {
    const Element& e = doc.elements[i];
    if (e.ns == RSS1_NAMESPACE && e.local == "item") add(rss_item(reader, e));
  }
  // Unlike the RSS items, entries count only as direct children of the root, so one nested deeper
  // is not picked up.
  for (std::size_t index : doc.elements[0].children) {
    const Element& e = doc.elements[index];
    if (e.ns == ATOM_NAMESPACE && e.local == "entry") add(atom_entry(reader, e));
  }
  return items;
}

}  // namespace corvane::signals
