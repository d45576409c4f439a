/*
 * The constructor hands the frame path and the placeholder text to page_ and leaves the keys
 * unread.
 */
#include "titles/title_writer_page.h"

#include "titles/placeholder_texts.h"

namespace kestrune::titles {

TitleWriterPage::TitleWriterPage(ui::Tk& tk, const std::string& path,
                                 const std::map<std::string, std::string>& /*api_keys*/)
    : page_(tk, path, TITLE_WRITER_PLACEHOLDER) {}

}  // namespace kestrune::titles
