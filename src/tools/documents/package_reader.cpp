/*
 * Opens an Office package, vets its entries before any is read, and hands out members by exact
 * name within size caps. Callers look up an entry with find and pass it to stream or read; read is
 * stream with a sink that gathers the pieces. Errors of the ZIP layer become DocumentErrors here.
 * Each Package keeps a running total of inflated text, which even its const methods change without
 * a lock.
 */
#include "tools/documents/package_reader.h"

#include <algorithm>

#include <fmt/format.h>

namespace kestrune::tools::documents {

namespace {

zip::Archive open_archive(const std::filesystem::path& path) {
  try {
    return zip::Archive(path, MAX_PACKAGE_ENTRIES);
  } catch (const zip::ArchiveError&) {
    throw DocumentError(std::string(DOCUMENT_BROKEN));
  }
}

}  // namespace

std::string too_many_items(std::string_view file) {
  return fmt::format("“{}”的表格结构过于复杂（超过 {} 项），请拆分后导入", file, MAX_XML_ITEMS);
}

void check_xml_items(std::string_view xml, std::string_view file) {
  // An upper bound found without parsing: closing tags and "=" inside text count as well, so an
  // element with one attribute and a closing tag counts 3.
  const auto items = std::count_if(xml.begin(), xml.end(), [](char c) { return c == '<' || c == '='; });
  if (static_cast<std::size_t>(items) > MAX_XML_ITEMS) throw DocumentTooLarge(too_many_items(file));
}

std::string package_too_large(std::string_view file) {
  return fmt::format("“{}”解压后的内容超过 {}MB，请拆分后导入", file, MAX_PACKAGE_TEXT >> 20);
}

Package::Package(const std::filesystem::path& path) : file_name_(path.filename().string()), archive_(open_archive(path)) {
  for (const zip::Entry& e : archive_.entries()) {
    // A folder entry may stay if its name is plain; stream refuses it later, as it reads regular
    // members only.
    const bool folder = e.type == zip::EntryType::directory && zip::is_plain_member_name(e.raw_name);
    if (!folder && !zip::is_plain_file(e)) throw DocumentError(std::string(DOCUMENT_BROKEN));
  }
}

const zip::Entry* Package::find(std::string_view name) const {
  const auto all = archive_.find_all(name);
  if (all.size() > 1) throw DocumentError(std::string(DOCUMENT_BROKEN));
  return all.empty() ? nullptr : all.front();
}

void Package::stream(const zip::Entry& entry, std::uint64_t cap, std::string_view over_cap,
                     const std::function<void(std::string_view)>& sink, Counted counted) const {
  if (entry.type != zip::EntryType::regular) throw DocumentError(std::string(DOCUMENT_BROKEN));
  const auto counting = [&](std::string_view piece) {
    // The total covers all text members, and a member read twice counts twice. It is checked
    // before the sink gets the piece.
    text_inflated_ += piece.size();
    if (text_inflated_ > MAX_PACKAGE_TEXT) throw DocumentTooLarge(package_too_large(file_name_));
    sink(piece);
  };
  try {
    if (counted == Counted::text)
      archive_.stream(entry, cap, counting);
    else
      archive_.stream(entry, cap, sink);
  } catch (const zip::ArchiveLimitError&) {
    throw DocumentError(std::string(over_cap));
  } catch (const zip::ArchiveError&) {
    throw DocumentError(std::string(DOCUMENT_BROKEN));
  }
}

std::string Package::read(const zip::Entry& entry, std::uint64_t cap, std::string_view over_cap,
                          Counted counted) const {
  std::string out;
  stream(entry, cap, over_cap, [&](std::string_view piece) { out.append(piece); }, counted);
  return out;
}

}  // namespace kestrune::tools::documents
