/*
 * Recognises a peer's client program from the first eight bytes of its peer id. The constructor
 * fills the table, the unknown row first and the built-in rows after it. retrieve_id() tries the
 * decoders on an id, and the one that fits writes type, key and version into the caller's record,
 * which is then matched against the version ranges of the rows. Row position matters: front() is
 * the fallback, and the first matching row wins.
 */
#include "vandrel/client_list.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "vandrel/exceptions.h"

namespace vandrel {

namespace {

// The key needs as many characters as ClientInfo::key_size() gives for the type; insert_helper()
// ignores any beyond that.
struct builtin_row {
  ClientInfo::id_type type;
  const char* key;
  const char* description;
};

// The codes without a well-established name are described by the code
// itself, so that the client program still shows something distinct.
const builtin_row builtin_rows[] = {
  {ClientInfo::TYPE_AZUREUS, "AZ", "Azureus"},
  {ClientInfo::TYPE_AZUREUS, "BC", "BC"},
  {ClientInfo::TYPE_AZUREUS, "CD", "CD"},
  {ClientInfo::TYPE_AZUREUS, "KT", "KT"},
  {ClientInfo::TYPE_AZUREUS, "LT", "LT"},
  {ClientInfo::TYPE_AZUREUS, "vd", "vandrel"},
  {ClientInfo::TYPE_AZUREUS, "UT", "uTorrent"},
  {ClientInfo::TYPE_MAINLINE, "M", "Mainline"},
  {ClientInfo::TYPE_COMPACT, "T", "BitTornado"},
  {ClientInfo::TYPE_AZUREUS, "AR", "AR"},
  {ClientInfo::TYPE_AZUREUS, "BB", "BB"},
  {ClientInfo::TYPE_AZUREUS, "BX", "BX"},
  {ClientInfo::TYPE_AZUREUS, "BS", "BS"},
  {ClientInfo::TYPE_AZUREUS, "CT", "CT"},
  {ClientInfo::TYPE_AZUREUS, "DE", "DE"},
  {ClientInfo::TYPE_AZUREUS, "ES", "ES"},
  {ClientInfo::TYPE_AZUREUS, "LP", "LP"},
  {ClientInfo::TYPE_AZUREUS, "MT", "MT"},
  {ClientInfo::TYPE_AZUREUS, "MP", "MP"},
  {ClientInfo::TYPE_AZUREUS, "QT", "QT"},
  {ClientInfo::TYPE_AZUREUS, "RT", "RT"},
  {ClientInfo::TYPE_AZUREUS, "SZ", "SZ"},
  {ClientInfo::TYPE_AZUREUS, "SS", "SS"},
  {ClientInfo::TYPE_AZUREUS, "SB", "SB"},
  {ClientInfo::TYPE_AZUREUS, "TN", "TN"},
  {ClientInfo::TYPE_AZUREUS, "TS", "TS"},
  {ClientInfo::TYPE_AZUREUS, "TR", "Transmission"},
  {ClientInfo::TYPE_AZUREUS, "XT", "XT"},
  {ClientInfo::TYPE_AZUREUS, "ZT", "ZT"},
  {ClientInfo::TYPE_COMPACT, "A", "A"},
  {ClientInfo::TYPE_COMPACT, "S", "S"},
  {ClientInfo::TYPE_COMPACT, "U", "U"},
  {ClientInfo::TYPE_COMPACT, "O", "O"},
  {ClientInfo::TYPE_AZUREUS, "AX", "AX"},
  {ClientInfo::TYPE_AZUREUS, "BF", "BF"},
  {ClientInfo::TYPE_AZUREUS, "BG", "BG"},
  {ClientInfo::TYPE_AZUREUS, "BR", "BR"},
  {ClientInfo::TYPE_AZUREUS, "EB", "EB"},
  {ClientInfo::TYPE_AZUREUS, "HL", "HL"},
  {ClientInfo::TYPE_AZUREUS, "qB", "qB"},
  {ClientInfo::TYPE_AZUREUS, "UL", "UL"},
  {ClientInfo::TYPE_AZUREUS, "XL", "XL"},
  {ClientInfo::TYPE_COMPACT, "R", "R"},
};

// Explicit ASCII ranges: peer ids are arbitrary bytes, and the <cctype>
// functions are undefined for negative char values.
bool
is_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool
is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool
is_hex(char c) {
  return is_digit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

uint8_t
digit_value(char c) {
  return static_cast<uint8_t>(c - '0');
}

// Expects a character that passed is_hex(); anything else gives a meaningless number. '7' gives 7,
// 'B' gives 11 and 'f' gives 15.
uint8_t
hex_value(char c) {
  if (is_digit(c))
    return digit_value(c);

  if (c >= 'A' && c <= 'F')
    return static_cast<uint8_t>(c - 'A' + 10);

  return static_cast<uint8_t>(c - 'a' + 10);
}

void
set_key(ClientInfo* dest, char first, char second) {
  // Both bytes are written even for one-letter keys, since keys are compared over their full size
  // and a stale second byte would spoil the match.
  dest->mutable_key()[0] = first;
  dest->mutable_key()[1] = second;
}

void
set_version(ClientInfo* dest, uint8_t v0, uint8_t v1, uint8_t v2, uint8_t v3) {
  uint8_t* v = dest->mutable_version();
  v[0] = v0;
  v[1] = v1;
  v[2] = v2;
  v[3] = v3;
}

// "-AB1234-": a two-letter key and four hex version digits.
bool
decode_azureus(const char* id, ClientInfo* dest) {
  // All checks come before the first write, here and in the other decoders, so a failed attempt
  // leaves dest untouched for the next one. "-TR2940-" gives key TR and version 2, 9, 4, 0; a
  // non-hex character among the four digits rejects the id.
  if (id[0] != '-' || id[7] != '-' || !is_letter(id[1]) || !is_letter(id[2]) || !std::all_of(id + 3, id + 7, is_hex))
    return false;

  dest->set_type(ClientInfo::TYPE_AZUREUS);
  set_key(dest, id[1], id[2]);
  set_version(dest, hex_value(id[3]), hex_value(id[4]), hex_value(id[5]), hex_value(id[6]));
  return true;
}

// "A123-": a one-letter key, checked by the caller, and three hex digits.
bool
decode_compact(const char* id, ClientInfo* dest) {
  // "S58B-" gives key S and version 5, 8, 11, 0.
  if (id[4] != '-' || !std::all_of(id + 1, id + 4, is_hex))
    return false;

  dest->set_type(ClientInfo::TYPE_COMPACT);
  set_key(dest, id[0], '\0');
  set_version(dest, hex_value(id[1]), hex_value(id[2]), hex_value(id[3]), 0);
  return true;
}

// "A1-2-3--" or "A1-23-4-": a one-letter key, checked by the caller, and
// decimal version numbers of which the middle one may have two digits.
bool
decode_mainline(const char* id, ClientInfo* dest) {
  // Tests the positions that both forms share; the branches below tell them apart by where the
  // second number ends.
  if (!is_digit(id[1]) || id[2] != '-' || !is_digit(id[3]) || (id[6] != '-' && id[7] != '-'))
    return false;

  uint8_t second;
  uint8_t third;

  if (id[4] == '-' && is_digit(id[5]) && id[6] == '-') {
    second = digit_value(id[3]);
    third = digit_value(id[5]);

  } else if (is_digit(id[4]) && id[5] == '-' && is_digit(id[6]) && id[7] == '-') {
    // "M7-10-3-" takes this branch and gives 7, 10, 3, 0, while "M7-4-2--" takes the one above and
    // gives 7, 4, 2, 0. The largest middle number, 99, fits in the byte.
    second = static_cast<uint8_t>(10 * digit_value(id[3]) + digit_value(id[4]));
    third = digit_value(id[6]);

  } else {
    return false;
  }

  dest->set_type(ClientInfo::TYPE_MAINLINE);
  set_key(dest, id[0], '\0');
  set_version(dest, digit_value(id[1]), second, third, 0);
  return true;
}

}  // namespace

ClientList::ClientList() {
  // Has to be the first row: retrieve_id() and retrieve_unknown() take front() as the unknown
  // client, and the search starts after it.
  insert(ClientInfo::TYPE_UNKNOWN, "", nullptr, nullptr);

  for (const builtin_row& row : builtin_rows)
    insert_helper(row.type, row.key, nullptr, nullptr, row.description);
}

// Each row owns the info that insert() allocated for it. Records filled by retrieve_id() only
// borrow that pointer, so their info must not be used once the list is gone.
ClientList::~ClientList() {
  for (const ClientInfo& row : *this)
    delete row.info();
}

ClientInfo&
ClientList::insert(ClientInfo::id_type t, const char* key, const char* version, const char* upper) {
  if (t > ClientInfo::TYPE_MAINLINE)
    throw input_error("Invalid client info id type.");

  ClientInfo row;
  row.set_type(t);

  for (uint32_t i = 0; i < ClientInfo::max_key_size && key[i] != '\0'; ++i)
    row.mutable_key()[i] = key[i];

  // A given version or upper is read for the full max_version_size bytes whatever the type, and
  // zero bytes do not end it. Without an upper bound the range is open, as no version compares
  // above all 0xff bytes.
  if (version != nullptr)
    std::memcpy(row.mutable_version(), version, ClientInfo::max_version_size);

  if (upper != nullptr)
    std::memcpy(row.mutable_upper_version(), upper, ClientInfo::max_version_size);
  else
    std::memset(row.mutable_upper_version(), 0xff, ClientInfo::max_version_size);

  // Held until the row is in the vector, so a failed push_back leaks nothing.
  std::unique_ptr<ClientInfo::info_type> info(new ClientInfo::info_type{"Unknown"});
  row.set_info(info.get());
  push_back(row);
  info.release();

  // The reference points into the vector, so a later insertion may invalidate it.
  return back();
}

ClientInfo&
ClientList::insert_helper(ClientInfo::id_type t, const char* key, const char* version, const char* upper,
                          const char* description) {
  char buffer[ClientInfo::max_key_size] = {};

  // Cuts the key to the length its type uses and leaves the rest of the buffer zero, which also
  // ends the string for insert() when the key is shorter than the buffer.
  for (uint32_t i = 0; i < ClientInfo::key_size(t) && key[i] != '\0'; ++i)
    buffer[i] = key[i];

  ClientInfo& row = insert(t, buffer, version, upper);
  // Replaces the "Unknown" that insert() puts into every new info.
  row.set_short_description(description);
  return row;
}

bool
ClientList::retrieve_id(ClientInfo* dest, const HashString& id) const {
  const char* p = id.data();
  // At most one decoder can accept an id. Azureus ids start with '-', not a letter, and the third
  // character must be a hex digit in the compact form but '-' in the mainline one.
  bool recognised =
    decode_azureus(p, dest) || (is_letter(p[0]) && (decode_compact(p, dest) || decode_mainline(p, dest)));

  if (!recognised) {
    retrieve_unknown(dest);
    return false;
  }

  // Makes the record a range of a single version, so intersects() becomes a test of whether a
  // row's range contains it.
  std::memcpy(dest->mutable_upper_version(), dest->version(), ClientInfo::max_version_size);

  // The search is linear and stops at the first match, so where two rows of the same type and key
  // overlap, the earlier one decides. An id that decodes but matches no row still returns true,
  // with its own key and version and the info of the unknown row.
  auto row = std::find_if(begin() + 1, end(), [dest](const ClientInfo& r) { return ClientInfo::intersects(*dest, r); });
  dest->set_info(row != end() ? row->info() : front().info());
  return true;
}

void
ClientList::retrieve_unknown(ClientInfo* dest) const {
  *dest = front();
  // Clears the open upper bound of 0xff bytes copied from the first row; the info pointer stays
  // shared with that row.
  std::memset(dest->mutable_upper_version(), 0, ClientInfo::max_version_size);
}

}  // namespace vandrel
