// The user's preferences: one record, held by the managed state PrefsState and stored whole as
// `preferences.json` in the configuration folder. The module's parts: the record, its reader, its
// writer and the held state.
#pragma once

#include "prefs/reader.h"
#include "prefs/record.h"
#include "prefs/state.h"
#include "prefs/writer.h"
