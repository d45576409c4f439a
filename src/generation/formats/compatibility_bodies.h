#pragma once
// The request bodies of the compatibility chain (compatibility_chain in
// generation/openai_call.h), one builder per way of asking. Every body names
// the client's configured model, the call's normalised size, the client's
// quality and the call's output format; references travel as public
// addresses (media endpoint), open files (multipart edit) or data URLs (JSON
// edit, responses). The data-URL builders read every reference whole and throw
// when one cannot be read.
#include <string>
#include <vector>

#include "core/json_text.h"
#include "net/http.h"

namespace kestrune {

struct OpenAiCall;

// The bodies of the media endpoint in sending order: with public addresses
// the "images" list of objects, the first address as "image_url", the
// "input" form with the list of addresses, then the prompt alone; without,
// the prompt alone. Members that are empty texts or empty lists are left out.
std::vector<ojson> media_generate_bodies(const OpenAiCall& call, const std::vector<std::string>& public_urls);
// The text fields of the multipart edit: model, prompt, n "1", size, quality.
std::vector<net::FormPart> compatibility_edit_fields(const OpenAiCall& call);
// The JSON edit: the references as {"image_url": <data URL>} under "images".
ojson compatibility_json_edit_body(const OpenAiCall& call);
// The generation; never carries a reference.
ojson compatibility_generation_body(const OpenAiCall& call);
// The responses request with the image generation tool: one user message of
// the prompt and each reference as a data URL.
ojson compatibility_responses_body(const OpenAiCall& call);

}  // namespace kestrune
