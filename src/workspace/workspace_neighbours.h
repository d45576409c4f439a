#pragma once
// What the main window hands the workspace: its pages and the functions of the
// libraries the workspace does not link (the title writer, the batch tools,
// the mockup catalogue and browser, the shared widgets). One record, filled by
// the main window, which links them all.
#include "catalog/catalog_hooks.h"

namespace kestrune {

struct WorkspaceNeighbours {
  // The functions a catalogue load calls; handed to the entrance catalogue
  // when the main window creates it, before the workspace is built.
  catalog::CatalogHooks catalog;
};

}  // namespace kestrune
