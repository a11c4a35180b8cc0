import { clsx, type ClassValue } from "clsx";
import { twMerge } from "tailwind-merge";
import { computed, type ComputedRef, type HTMLAttributes } from "vue";

/** Joins class values and lets later Tailwind utilities win over earlier ones. */
export function cn(...inputs: ClassValue[]): string {
  return twMerge(clsx(inputs));
}

/** The props of a kit component without its `class`, to hand on to the headless part. */
export function withoutClass<T extends { class?: HTMLAttributes["class"] }>(
  props: T,
): ComputedRef<Omit<T, "class">> {
  return computed(() => {
    const { class: _omitted, ...rest } = props;
    return rest;
  });
}
