/*
 * Turns a single-line conversion page into one that works inside the template host. adapt_tool
 * decides whether a page qualifies, points its download function at xwToolSave and inserts the
 * script defining that function; runtime_tool then lays the host's colours over the page. While
 * the page runs, picked files arrive from the host as base64 and go to the page's own add, and
 * results go back as base64 through save_result. The script asks for the theme once a second and
 * writes it to the attribute the stylesheet selects on, so colours change without a reload.
 */
#include "mockup_core/download_tool_bridge.h"

#include "mockup_core/host_bridge.h"
#include "mockup_core/mockup_package.h"
#include "mockup_core/page_text.h"

namespace kestrune::mockups {

// The dark colours depend on data-xw-theme, which the bridge script sets as dataset.xwTheme;
// renaming one side alone would stop the live theme change. The !important marks let these rules
// win over the page's ordinary ones, and .paper keeps a white ground in both themes.
const std::string_view download_tool_bridge::CSS =
    "<style id=\"xw-tool-theme\">\n"
    ":root{color-scheme:light;--tb:#ececec;--tp:#f7f7f7;--tt:#222;--tm:#666;--tf:#fff;--bd:#ccc}\n"
    ":root[data-xw-theme=dark]{color-scheme:dark;--tb:#1b1b1b;--tp:#292929;--tt:#eee;--tm:#aaa;--tf:#232323;"
    "--bd:#444}\n"
    "body{background:var(--tb)!important;color:var(--tt)!important}\n"
    "header,aside,section,.toolbar,.status,.list{background:var(--tp)!important;color:var(--tt)!important;"
    "border-color:var(--bd)!important}\n"
    "p,label{color:var(--tm)!important}\n"
    "input,select{background:var(--tf)!important;color:var(--tt)!important;border-color:var(--bd)!important}\n"
    "button,.pick{background:#1473e6!important;color:white!important;border-color:#1473e6!important}\n"
    "button:disabled{opacity:.45}\n"
    ".paper{background:white!important;color:#222!important}\n"
    "</style>";

// `add` and `status` are the tool page's own; the file input `files` sits in a
// label, and `.toolbar` is its button bar.
const std::string_view download_tool_bridge::BRIDGE =
    "<script>\n"
    "window.XWDownloadToolReady=true;\n"
    "async function xwToolPick(folder){try{"
    "const list=await " KESTRUNE_HOST_API ".pick_inputs(folder);"
    "const files=[];"
    "for(const item of list||[]){"
    "const b64=await " KESTRUNE_HOST_API ".read_input(item.id);"
    "const raw=atob(b64),bytes=new Uint8Array(raw.length);"
    "for(let i=0;i<raw.length;i++)bytes[i]=raw.charCodeAt(i);"
    "files.push(new File([bytes],item.name));}"
    "await add(files);"
    "}catch(e){status('选择失败：'+e.message);}}\n"
    "async function xwToolSave(data,name,type){try{"
    "const blob=new Blob([data],{type:type});"
    "const url=await new Promise((resolve,reject)=>{const r=new FileReader();"
    "r.onload=()=>resolve(r.result);r.onerror=()=>reject(r.error);r.readAsDataURL(blob);});"
    "const path='单线转换结果/'+String(name).replace(/[\\\\/:*?\"<>|]/g,'_');"
    "const reply=await " KESTRUNE_HOST_API ".save_result(path,url.slice(url.indexOf(',')+1));"
    "if(!reply||!reply.ok)throw new Error((reply&&reply.message)||'保存失败');"
    "status('已保存：'+name+'（未选择输出文件夹时，存入原图片文件夹下的单线转换结果文件夹）');"
    "}catch(e){status('保存失败：'+e.message);}}\n"
    "window.addEventListener('" KESTRUNE_HOST_READY_EVENT "',()=>{"
    "const input=document.getElementById('files'),label=input&&input.closest('label');"
    "if(label)label.addEventListener('click',e=>{e.preventDefault();e.stopPropagation();xwToolPick(false);},true);"
    "const bar=document.querySelector('.toolbar');"
    "const button=(text,run)=>{const b=document.createElement('button');b.type='button';b.textContent=text;"
    "b.onclick=run;if(bar)bar.prepend(b);};"
    "button('选择图片文件夹',()=>xwToolPick(true));"
    "button('选择输出文件夹',async()=>{const p=await " KESTRUNE_HOST_API ".pick_output();"
    "if(p)status('输出位置：'+p);});"
    "document.addEventListener('dragover',e=>e.preventDefault(),true);"
    "document.addEventListener('drop',e=>{e.preventDefault();e.stopPropagation();"
    "status('请使用“添加图片”或“选择图片文件夹”，以便结果默认保存到原目录。');},true);"
    "const theme=async()=>{try{document.documentElement.dataset.xwTheme=await " KESTRUNE_HOST_API ".theme();}"
    "catch(e){}};"
    "theme();setInterval(theme,1000);"
    "});\n"
    "</script>";

namespace {

// The tail includes the start of the next function because a lone closing brace would also match
// the end of a block inside the body. DOWNLOAD_TO_HOST ends with the same text, so stem is still
// declared after the replacement.
constexpr std::string_view DOWNLOAD_HEAD = "function download(data,name,type){";
constexpr std::string_view DOWNLOAD_TAIL = "}function stem";
constexpr std::string_view DOWNLOAD_TO_HOST = "function download(data,name,type){return xwToolSave(data,name,type)}function stem";

// The first "function download\(data,name,type\)\{.*?\}function stem" with a
// dot that stops at "\n": the shortest body on the head's own line.
void reroute_download(std::string& page) {
  for (size_t head = page.find(DOWNLOAD_HEAD); head != std::string::npos;
       head = page.find(DOWNLOAD_HEAD, head + 1)) {
    const size_t body = head + DOWNLOAD_HEAD.size();
    const size_t tail = page.find(DOWNLOAD_TAIL, body);
    if (tail == std::string::npos) return;  // no later head can have one either
    const size_t line_end = page.find('\n', body);
    // A line break before the tail means this body spans lines, so the search goes on to the next
    // head instead of cutting across them.
    if (line_end != std::string::npos && line_end < tail) continue;
    // The head is 34 bytes and the tail 14: with head at 100 and tail at 200, 200 + 14 - 100 = 114
    // bytes are replaced.
    page.replace(head, tail + DOWNLOAD_TAIL.size() - head, DOWNLOAD_TO_HOST);
    return;
  }
}

}  // namespace

std::optional<std::string> adapt_tool(std::string_view html, std::string_view theme) {
  // Comes before the refusals, so an ordinary template is passed over here and not rejected for
  // lacking the tool's functions.
  if (html.find(download_tool_bridge::MARKER) == std::string_view::npos) return std::nullopt;
  if (page_text::has_external_code(html)) throw TemplateRejection(MSG_TOOL_OFFLINE);
  if (html.find("SingleLine.convert") == std::string_view::npos ||
      html.find("function download(data,name,type)") == std::string_view::npos)
    throw TemplateRejection(MSG_TOOL_FORMAT);
  std::string page(html);
  // The inserted script contains this flag, so a second pass skips both steps and the page does
  // not get its buttons and handlers twice.
  if (page.find(TOOL_READY_FLAG) == std::string::npos) {
    reroute_download(page);
    page_text::replace_every(page, "</html>", std::string(download_tool_bridge::BRIDGE) + "</html>");
  }
  return runtime_tool(page, theme);
}

std::string runtime_tool(std::string_view html, std::string_view theme) {
  std::string page(html);
  // The earlier stylesheet goes first, or repeated runs would pile up copies.
  page_text::remove_blocks(page, R"(<style id="xw-tool-theme">)", "</style>");
  page_text::set_theme_attribute(page, theme);
  page_text::insert_before_first(page, "</head>", download_tool_bridge::CSS);
  return page;
}

}  // namespace kestrune::mockups
