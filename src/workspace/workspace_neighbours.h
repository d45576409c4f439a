#pragma once
// What the main window hands the workspace: its pages and the functions of the
// libraries the workspace does not link (the title writer, the batch tools,
// the mockup catalogue and browser, the shared widgets). One record, filled by
// the main window, which links them all.
#include <functional>
#include <string>
#include <string_view>

#include "catalog/catalog_hooks.h"

namespace kestrune {

struct WorkspaceNeighbours {
  // The functions a catalogue load calls; handed to the entrance catalogue
  // when the main window creates it, before the workspace is built.
  catalog::CatalogHooks catalog;
  // The custom-name batch's name template check (tools::custom_name_batch::
  // validate_template): the trimmed template, or kestrune::Error with the
  // sentence for the user.
  std::function<std::string(std::string_view name_template)> validate_template;
  // The table-runner generator's prompt for its text layer when a style gives
  // none (tools::table_runner::RUNNER_TEXT_PROMPT_DEFAULT).
  std::string runner_text_prompt_default;
};

}  // namespace kestrune
