// Test isolation for the settings store: an empty store per test, and every byte it holds.
#ifndef BV_STORE_FIXTURE_H
#define BV_STORE_FIXTURE_H

#include <string>

#include "bvproto.h"

// Gives the test an empty store of its own. Linux: a new private XDG_CONFIG_HOME and a machine-ID
// file of the test's own. Windows: HKEY_CURRENT_USER\Software\Brevane is deleted; every test runs
// in the one Wine prefix, since a fresh prefix per test would cost a wineboot each.
void store_fixture_begin();
// Removes what the test stored and restores the environment.
void store_fixture_end();
// Every byte the store holds: the name and data of every value under the key (Windows), the bytes
// of every file in the store's folder (Linux).
std::string store_fixture_all_bytes();
// A folder for the test's own files (Linux); empty on Windows.
std::string store_fixture_scratch();

// Expects every text field of got terminated within its capacity, and got equal to want.
void expect_same_config(const bv_config &want, const bv_config &got);

#endif
