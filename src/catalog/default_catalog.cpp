/*
 * Turns the entrance tables into an editable JSON document by walking entrances, then their
 * playbooks, then each playbook's styles, and after that the home cards. Inner arrays are finished
 * first and moved into their parents.
 */
#include "catalog/default_catalog.h"

namespace kestrune::catalog {

ojson build_default_entry_catalog(const CatalogTables& tables) {
  ojson categories = ojson::array();
  for (const EntranceRow& entrance : tables.img2img_methods) {
    const std::string entrance_image = "img2img_thumbs/" + entrance.id + ".png";
    const std::string custom_title = custom_playbook_title(tables, entrance.title);
    // The custom playbook comes first and has to be added here, because the playbook lists leave
    // it out. An entrance whose title has no list still gets this one playbook.
    std::vector<std::string> names = {custom_title};
    if (const auto it = tables.img2img_playbooks.find(entrance.title); it != tables.img2img_playbooks.end())
      names.insert(names.end(), it->second.begin(), it->second.end());

    ojson playbooks = ojson::array();
    for (const std::string& name : names) {
      ojson styles = ojson::array();
      for (const StyleSeed& seed : builtin_style_rows(entrance.title, name, custom_title)) {
        ojson style = ojson::object();
        style["name"] = seed.name;
        // A seed with no file, or an empty file name, shows the entrance's own picture: id "a"
        // gives "img2img_thumbs/a.png".
        style["image"] = seed.file && !seed.file->empty() ? std::string(IRON_ART_FOLDER) + *seed.file : entrance_image;
        style["prompt"] = seed.prompt;
        styles.push_back(std::move(style));
      }
      // Looked up by playbook name alone, so playbooks of the same name under two entrances share
      // one picture.
      const auto art = playbook_art_overrides().find(name);
      ojson playbook = ojson::object();
      playbook["name"] = name;
      playbook["image"] = art != playbook_art_overrides().end() ? art->second : entrance_image;
      playbook["styles"] = std::move(styles);
      playbooks.push_back(std::move(playbook));
    }

    ojson category = ojson::object();
    category["id"] = entrance.id;
    category["name"] = entrance.title;
    category["subtitle"] = entrance.subtitle;
    category["image"] = entrance_image;
    category["custom_title"] = custom_title;
    category["playbooks"] = std::move(playbooks);
    categories.push_back(std::move(category));
  }

  ojson home = ojson::array();
  for (const EntranceRow& card : tables.methods) {
    const auto entrance = tables.method_category_ids.find(card.id);
    ojson item = ojson::object();
    item["id"] = card.id;
    item["name"] = card.title;
    item["subtitle"] = card.subtitle;
    item["image"] = "entry_cards/" + card.id + ".png";
    // A card without an entrance keeps the key with an empty string.
    item["category_id"] = entrance != tables.method_category_ids.end() ? entrance->second : std::string();
    home.push_back(std::move(item));
  }

  ojson doc = ojson::object();
  doc["version"] = 1;
  doc["home"] = std::move(home);
  doc["categories"] = std::move(categories);
  return doc;
}

}  // namespace kestrune::catalog
