// Small ZIP archives written in memory by a test, for office documents made on the spot.
#pragma once

#include <zip.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace kelvo::testing {

using ZipEntries = std::vector<std::pair<std::string, std::string>>;

// The bytes of a ZIP archive holding `entries` (name, content) in that order,
// deflated, or empty (with a test failure) when libzip refuses.
inline std::string zip_archive_bytes(const ZipEntries& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_source_keep(target);
  zip_t* archive = zip_open_from_source(target, ZIP_TRUNCATE, &error);
  if (!archive) {
    ADD_FAILURE() << "zip_open_from_source: " << zip_error_strerror(&error);
    zip_source_free(target);
    return {};
  }
  for (const auto& [name, content] : entries) {
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    if (zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
      ADD_FAILURE() << "zip_file_add " << name << ": " << zip_strerror(archive);
      zip_source_free(source);
    }
  }
  if (zip_close(archive) < 0) ADD_FAILURE() << "zip_close: " << zip_strerror(archive);
  std::string bytes;
  if (zip_source_open(target) == 0) {
    zip_source_seek(target, 0, SEEK_END);
    bytes.resize(static_cast<size_t>(zip_source_tell(target)));
    zip_source_seek(target, 0, SEEK_SET);
    zip_source_read(target, bytes.data(), bytes.size());
    zip_source_close(target);
  }
  zip_source_free(target);
  zip_error_fini(&error);
  return bytes;
}

// A WordprocessingML part whose paragraphs hold the given runs (one run per text).
inline std::string word_part_xml(const std::vector<std::vector<std::string>>& paragraphs) {
  std::string xml = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                    R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)";
  for (const auto& runs : paragraphs) {
    xml += R"(<w:p w:rsidR="00A1"><w:pPr><w:pStyle w:val="Normal"/></w:pPr>)";
    for (const auto& run : runs) xml += R"(<w:r><w:t xml:space="preserve">)" + run + "</w:t></w:r>";
    xml += "</w:p>";
  }
  return xml + "</w:body></w:document>";
}

// A slide part whose text runs are `runs`.
inline std::string slide_xml(const std::vector<std::string>& runs) {
  std::string xml = R"(<p:sld xmlns:a="a" xmlns:p="p"><p:cSld><p:spTree><p:sp><p:txBody>)";
  for (const auto& run : runs) xml += "<a:p><a:r><a:rPr lang=\"en\"/><a:t>" + run + "</a:t></a:r></a:p>";
  return xml + "</p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
}

// A workbook part listing sheet elements as given (each the attributes of one).
inline std::string workbook_xml(const std::vector<std::string>& sheet_attributes) {
  std::string xml = R"(<workbook xmlns="x"><sheets>)";
  for (const auto& attrs : sheet_attributes) xml += "<sheet " + attrs + "/>";
  return xml + "</sheets></workbook>";
}

// A worksheet part whose rows hold the given cell elements.
inline std::string worksheet_xml(const std::vector<std::vector<std::string>>& rows) {
  std::string xml = R"(<worksheet xmlns="x"><sheetData>)";
  int r = 1;
  for (const auto& cells : rows) {
    xml += "<row r=\"" + std::to_string(r++) + "\" spans=\"1:3\">";
    for (const auto& cell : cells) xml += cell;
    xml += "</row>";
  }
  return xml + "</sheetData></worksheet>";
}

}  // namespace kelvo::testing
