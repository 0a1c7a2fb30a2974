// Finds the texts of the page that the layout cuts short: every visible text (buttons, labels,
// headers, cells, the option a select shows, a placeholder) whose text is wider or taller than
// the box that clips it, or that runs past the window. A text cut short on purpose passes when a
// tooltip (the title of the element or of the nearest ancestor with one) holds its full text.
// Boxes that scroll do not cut what they hide wholly (it can be scrolled to), but a text that a
// box scrolling sideways shows only in part is cut.

const CUT_LABELS = `
const SLACK = 1;
const found = [];
const norm = (text) => (text ?? "").replace(/\\s+/g, " ").trim();

// Hidden, transparent, or drawn for screen readers only (a 1-px clipped box).
function shown(element) {
  if (element.getClientRects().length === 0) return false;
  const style = getComputedStyle(element);
  if (style.visibility !== "visible") return false;
  for (let box = element; box && box !== document.documentElement; box = box.parentElement) {
    const boxStyle = getComputedStyle(box);
    if (Number(boxStyle.opacity) === 0) return false;
    const r = box.getBoundingClientRect();
    if (boxStyle.overflow !== "visible" && (r.width <= 1 || r.height <= 1)) return false;
    if (boxStyle.clip !== "auto" && boxStyle.clip !== "") return false;
  }
  return true;
}

// The union of the rectangles of the element's own text (its direct text nodes).
function ownTextRect(element) {
  const range = document.createRange();
  let rect = null;
  for (const node of element.childNodes) {
    if (node.nodeType !== Node.TEXT_NODE || norm(node.textContent) === "") continue;
    range.selectNodeContents(node);
    for (const r of range.getClientRects()) {
      if (r.width === 0 && r.height === 0) continue;
      rect = rect === null
        ? { left: r.left, right: r.right, top: r.top, bottom: r.bottom }
        : { left: Math.min(rect.left, r.left), right: Math.max(rect.right, r.right),
            top: Math.min(rect.top, r.top), bottom: Math.max(rect.bottom, r.bottom) };
    }
  }
  return rect;
}

const canvas = document.createElement("canvas").getContext("2d");
function textWidth(text, style) {
  canvas.font = [style.fontStyle, style.fontWeight, style.fontSize, style.fontFamily].join(" ");
  canvas.letterSpacing = style.letterSpacing === "normal" ? "0px" : style.letterSpacing;
  return canvas.measureText(text).width;
}

// The box inside the element's padding, in window coordinates.
function contentBox(element, style) {
  const r = element.getBoundingClientRect();
  const left = r.left + element.clientLeft + parseFloat(style.paddingLeft);
  const top = r.top + element.clientTop + parseFloat(style.paddingTop);
  return {
    left,
    top,
    right: r.left + element.clientLeft + element.clientWidth - parseFloat(style.paddingRight),
    bottom: r.top + element.clientTop + element.clientHeight - parseFloat(style.paddingBottom),
  };
}

// Why the text of \`element\` (its rectangle \`rect\`) is cut, or null. A box that scrolls along an
// axis ends the search along it; one that hides overflow cuts what lies outside its padding box.
function clipOf(element, rect) {
  let cutX = null;
  let cutY = null;
  let scrollsX = false;
  let scrollsY = false;
  for (let box = element; box && box !== document.documentElement; box = box.parentElement) {
    const style = getComputedStyle(box);
    const b = box.getBoundingClientRect();
    const inner = {
      left: b.left + box.clientLeft,
      right: b.left + box.clientLeft + box.clientWidth,
      top: b.top + box.clientTop,
      bottom: b.top + box.clientTop + box.clientHeight,
    };
    const scrolls = (overflow) => overflow === "auto" || overflow === "scroll";
    if (!scrollsX && cutX === null && style.overflowX !== "visible") {
      // A box that scrolls sideways hides what lies wholly past its edge; a text it shows in
      // part reads cut where the box stands.
      const across = rect.left < inner.right - SLACK && rect.right > inner.left + SLACK;
      if (scrolls(style.overflowX)) {
        scrollsX = true;
        if (across && (rect.left < inner.left - SLACK || rect.right > inner.right + SLACK)) cutX = box;
      } else if (rect.left < inner.left - SLACK || rect.right > inner.right + SLACK) cutX = box;
    }
    if (!scrollsY && cutY === null && style.overflowY !== "visible") {
      if (scrolls(style.overflowY)) scrollsY = true;
      else if (rect.top < inner.top - SLACK || rect.bottom > inner.bottom + SLACK) cutY = box;
    }
  }
  // Ellipsis on the text's own inline box: WebKit may report the rectangle already shortened.
  for (let box = element; box && cutX === null; box = box.parentElement) {
    const style = getComputedStyle(box);
    if (style.display === "inline" || style.display === "contents") continue;
    if (style.overflowX !== "visible" && style.textOverflow === "ellipsis" && box.scrollWidth > box.clientWidth + SLACK) {
      cutX = box;
    }
    break;
  }
  if (!scrollsX && cutX === null && (rect.left < -SLACK || rect.right > innerWidth + SLACK)) cutX = document.documentElement;
  if (!scrollsY && cutY === null && (rect.top < -SLACK || rect.bottom > innerHeight + SLACK)) cutY = document.documentElement;
  if (cutX !== null) return "width";
  if (cutY !== null) return "height";
  return null;
}

function name(element) {
  const marked = element.closest("[data-testid]");
  const where = marked ? marked.dataset.testid : element.tagName.toLowerCase();
  return where;
}

function report(element, text, why) {
  const titled = element.closest("[title]");
  const title = titled ? norm(titled.getAttribute("title")).toLowerCase() : "";
  if (title !== "" && title.includes(text.toLowerCase())) return;
  found.push(\`"\${text}" (\${name(element)}) cut in \${why}\${titled ? ", title " + JSON.stringify(titled.getAttribute("title")) : ", no title"}\`);
}

for (const element of document.body.querySelectorAll("*")) {
  if (["SCRIPT", "STYLE", "OPTION", "CANVAS", "svg"].includes(element.tagName)) continue;
  if (element.closest("svg")) continue;
  if (element.tagName === "SELECT" || (element.tagName === "INPUT" && ["text", "search", ""].includes(element.type))) {
    if (!shown(element)) continue;
    const text = element.tagName === "SELECT"
      ? norm(element.selectedOptions[0]?.textContent)
      : norm(element.value !== "" ? element.value : element.placeholder);
    if (text === "") continue;
    const style = getComputedStyle(element);
    const box = contentBox(element, style);
    // A select's arrow stands inside its right padding or beside its text: leave it room.
    const arrow = element.tagName === "SELECT" && style.appearance !== "none" && style.webkitAppearance !== "none" ? 20 : 0;
    if (textWidth(text, style) > box.right - box.left - arrow + SLACK) report(element, text, "width");
    else {
      const why = clipOf(element, element.getBoundingClientRect());
      if (why !== null) report(element, text, why);
    }
    continue;
  }
  const rect = ownTextRect(element);
  if (rect === null || !shown(element)) continue;
  const why = clipOf(element, rect);
  if (why !== null) report(element, norm(element.textContent), why);
}
return found;`;

/** The texts cut short on the page as it stands, each as one line naming it and why. */
export const cutLabels = (driver) => driver.executeScript(CUT_LABELS);
