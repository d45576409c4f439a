/*
 * Gives an entrance the purposes of its three folder fields and moves the folder texts between
 * those purposes when the entrance changes. entrance_folder_roles names the roles;
 * FolderCarry::enter stores a field's text under the role it leaves and fetches the text kept for
 * the role it takes. For a role on show the field itself counts, as kept_ may hold an older text,
 * so folder_of and remember let the fields win. remember and restore carry the remaining roles
 * through the settings.
 */
#include "workspace/task_page/task_folder_roles.h"

#include "core/text.h"

namespace kestrune::workspace {

namespace {

constexpr std::string_view SKU_PICTURES_ROLE = "sku_pictures";
constexpr std::string_view PRINTS_ROLE = "prints";
constexpr std::string_view TRANSFER_REFERENCES_ROLE = "transfer_references";
constexpr std::string_view RENDER_REFERENCES_ROLE = "render_references";

}  // namespace

// Starts from the main window's roles and replaces those that differ. The custom-name flag wins
// over the transfer flag, and the entrance id counts only when both are false.
FolderRoles entrance_folder_roles(std::string_view entrance_id, bool custom_name_batch, bool transfer) {
  FolderRoles roles = main_folder_roles();
  if (custom_name_batch) {
    roles.input = SKU_PICTURES_ROLE;
    roles.output = CUSTOM_NAME_OUTPUTS_ROLE;
  } else if (transfer) {
    roles.input = PRINTS_ROLE;
    roles.reference = TRANSFER_REFERENCES_ROLE;
  } else if (entrance_id == "reference_render") {
    roles.reference = RENDER_REFERENCES_ROLE;
  }
  return roles;
}

FolderTexts FolderCarry::enter(const FolderRoles& next, const FolderTexts& current) {
  FolderTexts out = current;
  const auto pass = [this](const std::string& from, const std::string& to, const std::string& text,
                           std::string& field) {
    if (from == to) return;
    // The reference field starts under the empty role, and a text held there belongs to no
    // purpose, so it is dropped.
    if (!from.empty()) kept_[from] = text;
    const auto found = kept_.find(to);
    field = found == kept_.end() ? std::string() : found->second;
  };
  pass(roles_.input, next.input, current.input, out.input);
  pass(roles_.output, next.output, current.output, out.output);
  pass(roles_.reference, next.reference, current.reference, out.reference);
  // Changed last, because the three passes above still need the old roles.
  roles_ = next;
  return out;
}

std::string FolderCarry::folder_of(std::string_view role, const FolderTexts& current) const {
  if (roles_.input == role) return current.input;
  if (roles_.output == role) return current.output;
  if (roles_.reference == role) return current.reference;
  const auto found = kept_.find(role);
  return found == kept_.end() ? std::string() : found->second;
}

void FolderCarry::remember(ojson& settings, const FolderTexts& current) const {
  settings["input_dir"] = text::strip(folder_of(PHOTOS_ROLE, current));
  settings["output_dir"] = text::strip(folder_of(OUTPUTS_ROLE, current));
  ojson others = ojson::object();
  // A copy overlaid with the fields keeps the method const and lets a folder just typed replace
  // the one kept for its role.
  std::map<std::string, std::string, std::less<>> all = kept_;
  all[roles_.input] = current.input;
  all[roles_.output] = current.output;
  all[roles_.reference] = current.reference;
  for (const auto& [role, folder] : all) {
    if (role.empty()) continue;
    // The main window's own two travel under their own keys; the Desktop
    // fallback is looked up again at every custom-name start.
    if (role == PHOTOS_ROLE || role == OUTPUTS_ROLE || role == CUSTOM_NAME_OUTPUTS_ROLE) continue;
    const std::string trimmed = text::strip(folder);
    if (!trimmed.empty()) others[role] = trimmed;
  }
  settings[std::string(TASK_FOLDERS_KEY)] = std::move(others);
}

void FolderCarry::restore(const ojson& settings) {
  if (!settings.is_object()) return;
  const auto found = settings.find(std::string(TASK_FOLDERS_KEY));
  if (found == settings.end() || !found->is_object()) return;
  for (const auto& [role, folder] : found->items()) {
    if (!folder.is_string() || role == PHOTOS_ROLE || role == OUTPUTS_ROLE || role == CUSTOM_NAME_OUTPUTS_ROLE)
      continue;
    // A field that serves the role now shows its own text; the rest wait.
    if (role == roles_.input || role == roles_.output) continue;
    kept_[role] = folder.get<std::string>();
  }
}

}  // namespace kestrune::workspace
