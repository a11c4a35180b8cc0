import { describe, expect, it } from "vitest";
import { mount } from "@vue/test-utils";
import { nextTick } from "vue";
import { cn } from "@/lib/utils";
import { Button } from "./button";
import { Input } from "./input";
import { Slider } from "./slider";
import { Switch } from "./switch";

describe("cn", () => {
  it("lets a later utility replace a conflicting earlier one and drops false values", () => {
    expect(cn("px-2 py-1", false && "hidden", "px-4")).toBe("py-1 px-4");
    expect(cn("text-sm", undefined, ["font-medium", { "opacity-50": true, block: false }])).toBe(
      "text-sm font-medium opacity-50",
    );
  });
});

describe("kit components", () => {
  it("a button takes its variant classes and lets a caller's class win", () => {
    const wrapper = mount(Button, { props: { variant: "destructive", size: "sm", class: "h-10" }, slots: { default: "Go" } });
    const el = wrapper.get("button");
    expect(el.classes()).toContain("bg-destructive");
    expect(el.classes()).toContain("h-10");
    expect(el.classes()).not.toContain("h-8");
    expect(el.text()).toBe("Go");
  });

  it("an input reports typed text through its model", async () => {
    const wrapper = mount(Input, { props: { modelValue: "a", "onUpdate:modelValue": (v: unknown) => wrapper.setProps({ modelValue: v as string }) } });
    await wrapper.get("input").setValue("abc");
    expect(wrapper.props("modelValue")).toBe("abc");
  });

  it("a switch flips its model when clicked", async () => {
    let value = false;
    const wrapper = mount(Switch, { props: { modelValue: false, "onUpdate:modelValue": (v: boolean) => (value = v) } });
    await wrapper.get("button").trigger("click");
    await nextTick();
    expect(value).toBe(true);
  });
});

describe("slider", () => {
  it("names its thumb, the control that takes focus, with the slider's accessible label", () => {
    const wrapper = mount(Slider, { props: { modelValue: [2], min: 0, max: 4, step: 1 }, attrs: { "aria-label": "Media grid zoom" } });
    const thumb = wrapper.get('[role="slider"]');
    expect(thumb.attributes("aria-label")).toBe("Media grid zoom");
  });
});
