// The data module: the one object that holds the program's data components, the
// in-memory extension-type table and the table-engine components, and builds the
// extension list from the extension-type file.
//
// One instance lives from start-up to the end of the program, created before the
// main form, and owns its components.
//
// Thread rules: main thread only.
#ifndef APP_UDATAMOD_H_
#define APP_UDATAMOD_H_

#include <string>

#include "memdata/mem_table.h"
#include "table/components.h"

class TDMAll {
 public:
  // Field names and sizes of TableExttypes.
  static constexpr const char* kTypePlusExt = "TypePlusExt";      // 20
  static constexpr const char* kExtensionType = "ExtensionType";  // 10
  static constexpr const char* kExtension = "Extension";          // 10

  // Defines the fields of TableExttypes; the table is inactive.
  TDMAll();
  TDMAll(const TDMAll&) = delete;
  TDMAll& operator=(const TDMAll&) = delete;

  // The extension list for `type_name`: a blank, a double quote, then for each row
  // whose ExtensionType equals `type_name` exactly (case and blanks count), in file
  // order, a full stop and the row's trimmed Extension, then a full stop and a
  // double quote; a single blank when no row matches. For htm, html and asp:
  //   ` ".htm.html.asp."`
  // Loads "<folder>DataKVR\Exttypes.txt" (folder and name joined as they are; the
  // folder is expected to end with a backslash) into TableExttypes unless the table
  // is active, and leaves it active: the caller makes it inactive when done.
  // Failure: memdata::Error "Cannot open file "<full path>". <system text>" or
  // "List index out of bounds (N)"; the table then stays inactive.
  std::string BuildExtensionList(const std::string& folder, const std::string& type_name);

  // The extension-type list; inactive until BuildExtensionList() loads it.
  memdata::Table TableExttypes;

  // The table-engine components. Declaration order is construction order: each
  // component names the ones above it.
  table::TCBGlobals CBGlobals1;
  table::TCBEngine CBEngine1{&CBGlobals1};
  table::TCBDataBase CBDataBase1{&CBEngine1};             // the current site's page table
  table::TCBDataBase CBDataBase2{&CBEngine1};             // the site table in the main data folder
  table::TCBTable GetTable{&CBDataBase1, "FilNames"};     // scans pages in record order
  table::TCBTable TableSite{&CBDataBase2, "sSite"};       // the site table, read only
  table::TCBTable UpdateTable{&CBDataBase1, "FilNames"};  // writes pages through MyIndex
};

// The single instance, created at start-up before the main form. Nothing here
// reads it; it is kept because the suite's description of the program names it.
extern TDMAll* DMAll;

#endif  // APP_UDATAMOD_H_
