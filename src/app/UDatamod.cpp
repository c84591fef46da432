/*
 * Defines the fields of the extension-type table and builds the quoted extension list of one type
 * from its rows, loading the file only while the table is inactive.
 */
#include "app/UDatamod.h"

#include "platform/strings.h"

TDMAll* DMAll = nullptr;

TDMAll::TDMAll() {
  TableExttypes.AddField(kTypePlusExt, 20);
  TableExttypes.AddField(kExtensionType, 10);
  TableExttypes.AddField(kExtension, 10);
}

std::string TDMAll::BuildExtensionList(const std::string& folder, const std::string& type_name) {
  if (!TableExttypes.active()) {
    TableExttypes.SetDelimiter('\t');
    TableExttypes.LoadFromTextFile(folder + "DataKVR\\Exttypes.txt");
  }
  const int type_field = TableExttypes.FieldIndex(kExtensionType);
  const int ext_field = TableExttypes.FieldIndex(kExtension);
  std::string result = " ";
  bool taken = false;
  for (std::size_t r = 0; r < TableExttypes.RowCount(); ++r) {
    if (TableExttypes.Value(r, type_field) != type_name) continue;
    const std::string ext = platform::Trim(TableExttypes.Value(r, ext_field));
    // The first match opens the list with a quote and a dot. Every match then adds its extension
    // and a closing dot, so htm, html and asp give " ".htm.html.asp."".
    result += taken ? ext : "\"." + ext;
    result += '.';
    taken = true;
  }
  if (taken) result += '"';
  return result;
}
