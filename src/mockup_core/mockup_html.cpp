/*
 * Rewrites a template page into the form the host runs, by plain text edits at fixed anchors. The
 * constants hold the style, script and policy that go in. adapt_html first offers the page to
 * adapt_tool, then refuses pages with external code or without the expected anchors, and edits one
 * buffer step by step. The inserted script and the rewritten result handler meet in the page's
 * xwSaving and xwErrors: each result queues a save on the chain, and the "done" message waits for
 * that chain before it reports.
 */
#include "mockup_core/mockup_html.h"

#include "mockup_core/download_tool_bridge.h"
#include "mockup_core/host_bridge.h"
#include "mockup_core/mockup_package.h"
#include "mockup_core/page_text.h"

namespace kestrune::mockups {

// The colours hang on the data-xw-theme attribute of the root element, which adapt_html writes and
// the ready handler of BRIDGE_JS refreshes every second. The !important marks let them win over
// the page's ordinary rules. The export and mode controls are hidden because results go out
// through xwSave and the ready handler fixes the mode to "zip".
const std::string_view THEME_CSS =
    "\n<style id=\"xw-theme\">\n"
    ":root{color-scheme:light;--xw-bg:#ececec;--xw-panel:#f5f5f5;--xw-text:#252525;--xw-muted:#666;"
    "--xw-border:#d2d2d2;--xw-field:#fff}\n"
    ":root[data-xw-theme=dark]{color-scheme:dark;--xw-bg:#1b1b1b;--xw-panel:#292929;--xw-text:#eee;"
    "--xw-muted:#b1b1b1;--xw-border:#444;--xw-field:#232323}\n"
    "body{background:var(--xw-bg)!important;color:var(--xw-text)!important}\n"
    "header,section,.panel,.scene,.group{background:var(--xw-panel)!important;color:var(--xw-text)!important;"
    "border-color:var(--xw-border)!important}\n"
    "header p,.quiet,#log,#progressText{color:var(--xw-muted)!important}\n"
    "pre,select,input,#total{background:var(--xw-field)!important;color:var(--xw-text)!important;"
    "border-color:var(--xw-border)!important}\n"
    "button,.pick{background:var(--xw-panel)!important;color:var(--xw-text)!important;"
    "border:1px solid var(--xw-border)!important}\n"
    "button.primary{background:#1473e6!important;color:white!important}\n"
    "#exportZip,#exportFolder,#clear,#mode,.pick input,#folderSupport{display:none!important}\n"
    "main{max-width:none;margin:12px auto;padding:0 14px;grid-template-columns:330px minmax(0,1fr)}\n"
    "header{padding:14px 20px}\n"
    "header h1{font-size:20px}\n"
    ".scenes{grid-template-columns:repeat(auto-fit,minmax(175px,1fr))}\n"
    "</style>";

// Later run-time steps replace `xwFiles` up to `xwSave`, and `xwSave` up to
// the save chain, so the declarations keep this order and nothing else stands
// between them.
const std::string_view BRIDGE_JS =
    "\n"
    "async function xwFiles(folder){try{"
    "const list=await " KESTRUNE_HOST_API ".pick_inputs(folder);"
    "if(!list||!list.length)return;"
    "const files=[];"
    "for(const item of list){"
    "const b64=await " KESTRUNE_HOST_API ".read_input(item.id);"
    "const raw=atob(b64),bytes=new Uint8Array(raw.length);"
    "for(let i=0;i<raw.length;i++)bytes[i]=raw.charCodeAt(i);"
    "files.push(new File([bytes],item.name));}"
    "receiveFiles(files);"
    "$('outputName').textContent='未选择输出文件夹时，默认保存到原图片文件夹。';"
    "}catch(e){setStatus('选择图片失败：'+e.message);}}\n"
    "async function xwSave(path,blob){"
    "const url=await new Promise((resolve,reject)=>{const r=new FileReader();"
    "r.onload=()=>resolve(r.result);r.onerror=()=>reject(r.error);r.readAsDataURL(blob);});"
    "const reply=await " KESTRUNE_HOST_API ".save_result(path,url.slice(url.indexOf(',')+1));"
    "if(!reply||!reply.ok)throw new Error((reply&&reply.message)||'保存失败');"
    "return reply;}\n"
    "let xwSaving=Promise.resolve(),xwErrors=0;\n"
    "window.addEventListener('" KESTRUNE_HOST_READY_EVENT "',()=>{"
    "$('chooseFiles').onclick=e=>{e.preventDefault();xwFiles(false);};"
    "$('chooseFolder').onclick=e=>{e.preventDefault();xwFiles(true);};"
    "$('pickOutput').disabled=false;"
    "$('pickOutput').onclick=async()=>{const p=await " KESTRUNE_HOST_API ".pick_output();"
    "if(p)$('outputName').textContent='输出位置：'+p;};"
    "$('mode').value='zip';"
    "$('outputName').textContent='默认保存到原图片文件夹，可另选输出文件夹。';"
    "const theme=async()=>{try{document.documentElement.dataset.xwTheme=await " KESTRUNE_HOST_API ".theme();}"
    "catch(e){}};"
    "theme();setInterval(theme,1000);"
    "});\n";

// 'none' as the default blocks every kind of load not named after it. Inline script stays allowed
// because the whole page, the bridge included, is inline, and blob: lets it start its worker from
// a blob URL.
const std::string_view CSP_META =
    "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; script-src 'unsafe-inline' "
    "'unsafe-eval'; style-src 'unsafe-inline'; img-src data: blob:; worker-src blob:; connect-src 'self'; "
    "font-src data:;\">";

namespace {

// Has to match the page byte for byte; a page that spells this statement differently is refused
// with MSG_SAVE_INTERFACE.
constexpr std::string_view RESULT_STATEMENT =
    "const row=groupRows.get(m.folder),record={path:m.path,folder:m.folder,sceneId:m.sceneId,sequence:m.sequence,"
    "blob:m.blob};results.push(record);";
// Each result joins the save chain; the kept record holds no image, so a long
// batch does not pile finished images up in the page.
constexpr std::string_view ORDERED_SAVE =
    "const savedBlob=m.blob;xwSaving=xwSaving.then(()=>xwSave(m.path,savedBlob)).catch(e=>{xwErrors++;"
    "log('保存失败：'+m.path+' '+e.message);});\n    "
    "const row=groupRows.get(m.folder),record={path:m.path,folder:m.folder,sceneId:m.sceneId,sequence:m.sequence,"
    "blob:null};results.push(record);";

}  // namespace

std::string adapt_html(std::string_view html, std::string_view theme) {
  // A page that adapt_tool takes leaves here, so none of the checks and edits below apply to it.
  if (auto tool = adapt_tool(html, theme)) return std::move(*tool);
  if (page_text::has_external_code(html)) throw TemplateRejection(MSG_NOT_SELF_CONTAINED);
  // An adapted page fails here because its handler already reads "worker.onmessage=async e=>",
  // which no longer contains the second anchor. That keeps the bridge from going in twice.
  for (std::string_view anchor :
       {"$('packName').textContent=pack.title", "worker.onmessage=e=>", "window.ZEZBatchTest="}) {
    if (html.find(anchor) == std::string_view::npos) throw TemplateRejection(MSG_PAGE_FORMAT);
  }
  // Room for every insertion up front: a page of many megabytes is then
  // moved in place by each step instead of being copied into a doubled buffer.
  std::string page;
  page.reserve(html.size() + html.size() / 64 + THEME_CSS.size() + BRIDGE_JS.size() + CSP_META.size() +
               theme.size() + 4096);
  page.assign(html);
  page_text::insert_before_first(page, "</head>", THEME_CSS);
  // Gives the page its colours before the ready handler first asks the host for the theme.
  page_text::replace_first(page, R"(<html lang="zh-CN">)",
                           std::string(R"(<html lang="zh-CN" data-xw-theme=")") + std::string(theme) + "\">");
  // Clearing the chain and the count at this point keeps the failures of an earlier batch out of
  // the next report.
  page_text::replace_every(page, "const direct=$('mode').value==='folder';",
                           "const direct=false;xwSaving=Promise.resolve();xwErrors=0;");
  // With the mode fixed to "zip" the old condition would hold at all times and keep the output
  // button disabled.
  page_text::replace_every(page, "$('pickOutput').disabled=busy||$('mode').value!=='folder';",
                           "$('pickOutput').disabled=busy;");
  // The "done" branch gets an await below, which is a syntax error in a handler that is not async.
  page_text::replace_first(page, "worker.onmessage=e=>", "worker.onmessage=async e=>");
  // Unlike the edits around it, this one must succeed: without it no result would reach xwSave.
  if (!page_text::replace_first(page, RESULT_STATEMENT, ORDERED_SAVE)) throw TemplateRejection(MSG_SAVE_INTERFACE);
  // A failed save is caught in its own link of the chain, so later images are still saved and the
  // failure only raises xwErrors. With two failures the status names 2 and the branch ends through
  // finish() without the success text.
  page_text::replace_first(page, "else if(m.type==='done'){setStatus(",
                           "else if(m.type==='done'){await xwSaving;if(xwErrors){setStatus('处理结束，有 '+xwErrors+"
                           "' 张保存失败，请检查输出目录。');finish();return;}setStatus(");
  page_text::replace_every(page, "'，可批量导出 ZIP 或文件夹'", "'，已保存到输出目录（未选择时为原图片文件夹）'");
  // Placed inside the page's own script, where the bridge can use the page's $, receiveFiles,
  // setStatus and log.
  page_text::insert_before_first(page, "window.ZEZBatchTest={", std::string(BRIDGE_JS) + "\n");
  // A policy given in a meta element governs only what is parsed after it, hence the place at the
  // very start of the head.
  page_text::insert_after_first(page, "<head>", CSP_META);
  return page;
}

}  // namespace kestrune::mockups
