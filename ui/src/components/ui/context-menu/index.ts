export {
  ContextMenuRoot as ContextMenu,
  ContextMenuTrigger,
  ContextMenuGroup,
  ContextMenuRadioGroup,
  ContextMenuSub,
} from "reka-ui";
export { default as ContextMenuContent } from "./ContextMenuContent.vue";
export { default as ContextMenuItem } from "./ContextMenuItem.vue";
export { default as ContextMenuCheckboxItem } from "./ContextMenuCheckboxItem.vue";
export { default as ContextMenuRadioItem } from "./ContextMenuRadioItem.vue";
export { default as ContextMenuLabel } from "./ContextMenuLabel.vue";
export { default as ContextMenuSeparator } from "./ContextMenuSeparator.vue";
export { default as ContextMenuShortcut } from "../menu/MenuShortcut.vue";
