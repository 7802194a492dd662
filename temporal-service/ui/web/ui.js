// The view library the page's modules share: Preact, its hooks, and htm
// bound to Preact's h (templates without a build step).
import { h, render } from "preact";
import { useCallback, useEffect, useMemo, useRef, useState } from "preact/hooks";
import htm from "htm";

export const html = htm.bind(h);
export { h, render, useCallback, useEffect, useMemo, useRef, useState };
