// The editor's parts driven in process, without a window: the value formats, the section label,
// the labeled slider, and the mapped keyboard's octave, keys, review clicks, key map and drawing
// (painted into an image and read back pixel by pixel).
#include <gtest/gtest.h>

#include <juce_audio_utils/juce_audio_utils.h>

#include "brindlex/murmelin/editor/editor_drawing.hpp"
#include "brindlex/murmelin/editor/labeled_slider.hpp"
#include "brindlex/murmelin/editor/mapped_keyboard.hpp"

namespace brindlex::murmelin::editor {
namespace {

// Keeps JUCE's message manager alive around each test body. Components and sliders made in the
// body are locals, so they are destroyed before it shuts down.
class EditorParts : public ::testing::Test {
 protected:
  juce::ScopedJuceInitialiser_GUI juce_;
};

// (r, g, b) of a colour.
std::tuple<int, int, int> rgb(juce::Colour c) { return {c.getRed(), c.getGreen(), c.getBlue()}; }

// The expected blend of two colours: p = 0 gives the first, p = 1 the second.
juce::Colour mixed(juce::Colour from, juce::Colour to, float p) { return from.interpolatedWith(to, p); }

// Builds a key map record; fields not named here stay zero. The note is stored in one byte, which
// still holds 130, the out-of-range note used in the key map test.
KeySummary key(int note, int takes, int enabled, bool recorded, bool low_quality, bool loop) {
  KeySummary k{};
  k.key = static_cast<std::uint8_t>(note);
  k.take_count = static_cast<std::uint8_t>(takes);
  k.enabled_count = static_cast<std::uint8_t>(enabled);
  k.has_recorded = recorded ? 1 : 0;
  k.low_quality = low_quality ? 1 : 0;
  k.has_loop = loop ? 1 : 0;
  return k;
}

TEST_F(EditorParts, ValueFormats) {
  EXPECT_EQ(percentText(0.754), "75 %");
  EXPECT_EQ(percentText(0.125), "13 %") << "halves away from zero";
  EXPECT_DOUBLE_EQ(percentValue("-12 %"), 0.12) << "the minus sign is dropped";
  EXPECT_DOUBLE_EQ(percentValue("50.5%"), 0.505);
  struct Case {
    double value;
    const char* suffix;
    int decimals;
    const char* text;
  };
  // The same 2.5 with 0 decimals stays "2.5 ms" but becomes "3 st", so milliseconds have a rule of
  // their own. It ends for larger values, where 12.5 ms rounds to 13, and a value next to a whole
  // number, 5.0004, shows no fraction.
  for (const Case& c : {Case{9.0, " ct", 1, "9.0 ct"}, Case{1.0, " x", 2, "1.00 x"}, Case{2.5, " ms", 0, "2.5 ms"},
                        Case{150.2, " ms", 0, "150 ms"}, Case{5.0004, " ms", 0, "5 ms"}, Case{12.5, " ms", 0, "13 ms"},
                        Case{2.5, " st", 0, "3 st"}}) {
    EXPECT_EQ(suffixText(c.value, c.suffix, c.decimals), c.text) << c.value << c.suffix;
  }
  EXPECT_DOUBLE_EQ(leadingNumber("150 ms"), 150.0);
  // Text without a number reads as 0 rather than failing.
  EXPECT_DOUBLE_EQ(leadingNumber("ms"), 0.0);
  // Installed on a slider, the box shows the format at once and typed text reads back through it.
  juce::Slider slider;
  slider.setRange(0.0, 50.0);
  // The value is set before the format is installed, so installing it has to affect a slider
  // already in use.
  slider.setValue(9.0, juce::dontSendNotification);
  setSuffixFormat(slider, " ct", 1);
  EXPECT_EQ(slider.getTextFromValue(slider.getValue()), "9.0 ct");
  EXPECT_DOUBLE_EQ(slider.getValueFromText("12.5 ct"), 12.5);
  // Replaces the suffix format on the same slider; "-12 %" must now read as 0.12 and no longer as
  // a plain number.
  setPercentFormat(slider);
  EXPECT_DOUBLE_EQ(slider.getValueFromText("-12 %"), 0.12);

  juce::Label label;
  styleSectionLabel(label, "MOD WHEEL");
  EXPECT_EQ(label.getText(), "MOD WHEEL");
  EXPECT_EQ(label.findColour(juce::Label::textColourId), juce::Colour(0xFF9CA8BCu));
  EXPECT_TRUE(label.getFont().isBold());
  EXPECT_FLOAT_EQ(label.getFont().getHeight(), 11.0f);
  EXPECT_EQ(label.getJustificationType(), juce::Justification::centred);
}

TEST_F(EditorParts, LabeledSliderSplitsCaptionAndKnob) {
  LabeledSlider labeled("Attack");
  EXPECT_EQ(labeled.label.getText(), "Attack");
  EXPECT_EQ(labeled.slider.getSliderStyle(), juce::Slider::RotaryHorizontalVerticalDrag);
  EXPECT_TRUE(labeled.slider.isTextBoxEditable());
  EXPECT_FALSE(labeled.slider.getWantsKeyboardFocus());
  EXPECT_FALSE(labeled.slider.getMouseClickGrabsKeyboardFocus());
  // Index 0 is the back of the child order, so the slider lies in front of its caption.
  EXPECT_EQ(labeled.getIndexOfChildComponent(&labeled.label), 0);
  // The caption takes up to 18 pixels and the knob gets the rest: 100 gives 18 + 82. At 10 the
  // caption takes everything and the knob's height is 0, never negative.
  for (const auto& [height, caption, knob] : {std::tuple{10, 10, 0}, std::tuple{100, 18, 82}, std::tuple{0, 0, 0}}) {
    labeled.setBounds(0, 0, 90, height);
    EXPECT_EQ(labeled.label.getBounds(), juce::Rectangle<int>(0, 0, 90, caption)) << height;
    EXPECT_EQ(labeled.slider.getBounds(), juce::Rectangle<int>(0, caption, 90, knob)) << height;
  }
}

TEST_F(EditorParts, SliderRowsAndTheirColumns) {
  juce::Component a, b, c;
  std::array<juce::Component*, 3> row{&a, &b, &c};
  juce::Rectangle<int> area(0, 10, 300, 200);
  layoutSliderRow(area, row);
  // The row cuts its 85 pixels off the top of the area it is given (10 + 85 = 95, 200 - 85 = 115),
  // so the next call lays its row out below this one.
  EXPECT_EQ(area, juce::Rectangle<int>(0, 95, 300, 115));
  // Three columns of 300 / 3 = 100 pixels, each reduced by 4 on every side: 92 wide and 85 - 8 =
  // 77 high. The third starts at 200 + 4 = 204.
  EXPECT_EQ(a.getBounds(), juce::Rectangle<int>(4, 14, 92, 77));
  EXPECT_EQ(c.getBounds(), juce::Rectangle<int>(204, 14, 92, 77));
  juce::Rectangle<int> narrow(0, 0, 5, 50);
  layoutSliderRow(narrow, row);
  // A column of 5 / 3 pixels is narrower than its own margins, so the width stops at 0. The height
  // has only 50 pixels to take, which leaves 50 - 8 = 42.
  EXPECT_EQ(a.getBounds().getWidth(), 0) << "never negative";
  EXPECT_EQ(a.getBounds().getHeight(), 42);
}

TEST_F(EditorParts, MetersShowSilenceLevelsAndWarnings) {
  juce::Image image(juce::Image::ARGB, 132, 22, true);
  // Paints one meter and reads a single pixel of row 3. The image is cleared first, so no bar from
  // an earlier call can be read by mistake.
  const auto bar_at = [&](float db, bool warning, int x) {
    image.clear(image.getBounds());
    juce::Graphics g(image);
    drawLevelMeter(g, image.getBounds(), db, warning);
    return rgb(image.getPixelAt(x, 3));
  };
  const auto track = rgb(juce::Colour(0xFF343D52u));
  EXPECT_EQ(bar_at(-60.0f, false, 10), track) << "silent: a bar of one pixel only";
  // Halfway between -60 and 0 dB the bar ends near the middle of the 132 pixels, so x = 30 lies
  // inside it and x = 100 still shows the track.
  EXPECT_EQ(bar_at(-30.0f, false, 30), rgb(juce::Colour(0xFF55D6B4u)));
  EXPECT_EQ(bar_at(-30.0f, false, 100), track);
  EXPECT_EQ(bar_at(3.0f, true, 128), rgb(juce::Colour(0xFFFFAD66u))) << "0 dB and above fill the track";
}

TEST_F(EditorParts, KeyboardOctavesRangesAndWidths) {
  juce::MidiKeyboardState state;
  MappedKeyboard keyboard(state, juce::MidiKeyboardComponent::horizontalKeyboard);
  EXPECT_EQ(keyboard.computerOctave(), 4);
  // The range starts one octave below the computer octave, 12 * (4 - 1) = 36, and spans 48
  // semitones.
  EXPECT_EQ(std::tuple(keyboard.getRangeStart(), keyboard.getRangeEnd()), std::tuple(36, 84));
  // The start, 12 * (octave - 1), is held between 0 and 72. Octave 5 gives 48; octave 8 would give
  // 84 and is held at 72, so the range ends at 120, within the MIDI notes. Octaves such as -3 and
  // 11 are accepted and end up at the same limits.
  for (const auto& [octave, low, high] : {std::tuple{0, 0, 48}, std::tuple{8, 72, 120}, std::tuple{-3, 0, 48}, std::tuple{11, 72, 120},
                                          std::tuple{5, 48, 96}}) {
    keyboard.setComputerOctave(octave);
    EXPECT_EQ(std::tuple(keyboard.getRangeStart(), keyboard.getRangeEnd(), keyboard.getLowestVisibleKey()), std::tuple(low, high, low))
        << octave;
  }
  keyboard.setComputerOctave(4);
  keyboard.fitKeysToWidth(200);
  EXPECT_FLOAT_EQ(keyboard.getKeyWidth(), 8.0f) << "29 white keys in 200 px: 8, not 6.9";
  keyboard.fitKeysToWidth(1450);
  // Above the minimum the keys fill the width exactly: 1450 / 29 = 50.
  EXPECT_FLOAT_EQ(keyboard.getKeyWidth(), 50.0f);
  // The letters are the computer keys; "[" and "]" step the octave, consumed with or without a listener.
  EXPECT_TRUE(keyboard.keyPressed(juce::KeyPress('c')));
  EXPECT_FALSE(keyboard.keyPressed(juce::KeyPress('x')));
  keyboard.setComputerOctave(0);
  EXPECT_TRUE(keyboard.keyPressed(juce::KeyPress('['))) << "no listener";
  std::vector<int> steps;
  // The keyboard only reports a step and leaves its octave alone. Even the step down from octave 0
  // is reported, so the listener has to keep the limits.
  keyboard.onOctaveStep = [&](int step) { steps.push_back(step); };
  EXPECT_TRUE(keyboard.keyPressed(juce::KeyPress('[')));
  EXPECT_TRUE(keyboard.keyPressed(juce::KeyPress(']')));
  EXPECT_EQ(steps, (std::vector<int>{-1, 1}));
  EXPECT_EQ(keyboard.computerOctave(), 0) << "the editor decides";
}

TEST_F(EditorParts, ReviewClicksSelectWithoutSoundAndTheKeyMapKeepsTheLaterRecord) {
  juce::MidiKeyboardState state;
  MappedKeyboard keyboard(state, juce::MidiKeyboardComponent::horizontalKeyboard);
  std::vector<int> selected;
  keyboard.onKeySelected = [&](int note) { selected.push_back(note); };
  // A made-up event at position zero. The handlers are called directly with a note number, so the
  // pointer's position doesn't choose the key.
  const juce::MouseEvent click(juce::Desktop::getInstance().getMainMouseSource(), {}, {}, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, &keyboard,
                               &keyboard, juce::Time(), {}, juce::Time(), 1, false);
  EXPECT_TRUE(keyboard.mouseDownOnKey(60, click)) << "outside review a click plays";
  EXPECT_TRUE(keyboard.mouseDraggedToKey(61, click));
  EXPECT_TRUE(selected.empty());
  keyboard.setReviewing(true);
  // The return value tells JUCE's keyboard whether to play the note: false suppresses it.
  EXPECT_FALSE(keyboard.mouseDownOnKey(62, click)) << "in review it selects, silently";
  EXPECT_FALSE(keyboard.mouseDraggedToKey(63, click));
  // Only the click on 62 selects. The drag to 63 is refused as well but doesn't move the
  // selection.
  EXPECT_EQ(selected, std::vector<int>{62});
  EXPECT_EQ(keyboard.selectedKey(), 62);

  // Note 60 appears twice with different counts and loops, so the test can tell which record was
  // kept. 130 lies beyond the last MIDI note, 127, and must be dropped.
  const std::array<KeySummary, 3> records{key(60, 3, 2, true, false, false), key(130, 1, 1, true, false, false), key(60, 4, 4, false, false, true)};
  keyboard.setKeyMap(records);
  EXPECT_TRUE(keyboard.isMapped(60));
  EXPECT_FALSE(keyboard.isMapped(130));
  EXPECT_EQ(std::tuple(keyboard.keyInfo(60).take_count, keyboard.keyInfo(60).has_loop), std::tuple(4, 1)) << "the later record";
  keyboard.setLiveNote(64);
  EXPECT_EQ(keyboard.liveNote(), 64);
}

TEST_F(EditorParts, KeyColoursByCategory) {
  juce::MidiKeyboardState state;
  MappedKeyboard keyboard(state, juce::MidiKeyboardComponent::horizontalKeyboard);
  // One key for each category: recorded, generated, and recorded with low quality.
  const std::array<KeySummary, 3> records{key(60, 1, 1, true, false, false), key(62, 1, 1, false, false, false),
                                          key(64, 1, 1, true, true, false)};
  keyboard.setKeyMap(records);
  struct Case {
    int note;
    bool black;
    std::tuple<int, int, int> colour;
  };
  // Black keys: the category's colour with each channel x 1 / 1.42, truncated.
  for (const Case& c : {Case{61, false, {0xE8, 0xED, 0xF7}}, Case{61, true, {0x17, 0x1B, 0x25}}, Case{200, true, {0x17, 0x1B, 0x25}},
                        Case{60, true, {59, 150, 126}}, Case{62, true, {80, 104, 179}}, Case{64, true, {179, 121, 71}}}) {
    // For example green, 55D6B4: 85, 214 and 180 divided by 1.42 give 59.9, 150.7 and 126.8,
    // truncated to 59, 150 and 126. Note 200 is outside the map and must get the unmapped colour
    // instead of reading past the end.
    EXPECT_EQ(rgb(keyboard.baseKeyColour(c.note, c.black)), c.colour) << c.note << " " << c.black;
  }
  // White keys: the saturation x 0.72, hue and brightness kept (green 55D6B4 has S 0.603 and B 214).
  const juce::Colour green_white = keyboard.baseKeyColour(60, false);
  // The tolerance allows for channels rounded to whole numbers from 0 to 255.
  EXPECT_NEAR(green_white.getSaturation(), 0.72f * juce::Colour(0xFF55D6B4u).getSaturation(), 0.01f);
  EXPECT_NEAR(green_white.getHue(), juce::Colour(0xFF55D6B4u).getHue(), 0.01f);
  // Brightness is the largest channel, which is green here, so 214 must survive the change of
  // saturation exactly.
  EXPECT_EQ(green_white.getGreen(), 214);
  // Key 64 is both recorded and of low quality, and the warning colour takes precedence.
  EXPECT_NEAR(keyboard.baseKeyColour(64, false).getHue(), juce::Colour(0xFFFFAD66u).getHue(), 0.01f) << "orange wins";
}

TEST_F(EditorParts, KeysPaintTheirStateCountsAndLoops) {
  juce::MidiKeyboardState state;
  MappedKeyboard keyboard(state, juce::MidiKeyboardComponent::horizontalKeyboard);
  // The two records differ only in the note, so 62 tests the white key's drawing and 63 the black
  // key's.
  const std::array<KeySummary, 2> records{key(62, 3, 2, true, false, true), key(63, 3, 2, true, false, true)};
  keyboard.setKeyMap(records);
  juce::Image image(juce::Image::ARGB, 40, 120, true);
  // The key leaves a margin of 10 pixels inside the 40 x 120 image; the pixel positions below are
  // relative to the image, not the key.
  const juce::Rectangle<float> area(10, 10, 20, 100);
  const auto paint_white = [&](int note, bool down, bool over) {
    image.clear(image.getBounds(), juce::Colours::black);
    juce::Graphics g(image);
    keyboard.drawWhiteNote(note, g, area, down, over, juce::Colours::black, juce::Colours::black);
  };
  const auto paint_black = [&](int note, bool down) {
    image.clear(image.getBounds(), juce::Colours::black);
    juce::Graphics g(image);
    // The red passed as the fill must not show: the keyboard picks the colour itself.
    keyboard.drawBlackNote(note, g, area, down, false, juce::Colours::red);
  };
  const auto accent = juce::Colour(0xFF7C63FFu);
  // A plain white key hovered and pressed: 18 % then 55 % toward the accent.
  paint_white(65, true, true);
  // Hover is mixed in first and the press on top of it. Swapping the two steps would give another
  // colour.
  EXPECT_EQ(rgb(image.getPixelAt(20, 50)), rgb(mixed(mixed(juce::Colour(0xFFE8EDF7u), accent, 0.18f), accent, 0.55f)));
  paint_black(63, true);
  EXPECT_EQ(rgb(image.getPixelAt(20, 60)), std::tuple(0x6B, 0x56, 0xDD)) << "a pressed black key, whatever its category";
  // A mapped looped key carries its dot; the counts show in review only, in the key's top band.
  const auto differing_in_top_band = [&](juce::Colour fill) {
    // Counts the pixels in the key's top band that aren't the plain fill, leaving out x 17 to 23
    // down to y 20, where the loop dot sits. Any drawn text makes the count positive, whatever the
    // font.
    int count = 0;
    for (int y = 12; y < 25; ++y) {
      for (int x = 12; x < 28; ++x) {
        if (std::abs(x - 20) <= 3 && y <= 20) continue;  // the loop dot
        count += rgb(image.getPixelAt(x, y)) != rgb(fill) ? 1 : 0;
      }
    }
    return count;
  };
  // The fill is taken from the keyboard itself, so the band is compared with the colour that this
  // category really gets.
  const juce::Colour fill = keyboard.baseKeyColour(62, false);
  paint_white(62, false, false);
  EXPECT_EQ(rgb(image.getPixelAt(20, 17)), std::tuple(0x24, 0x30, 0x46)) << "the loop dot";
  // Zero needs a flat fill: a gradient or border within the band would count as well.
  EXPECT_EQ(differing_in_top_band(fill), 0) << "no counts outside review";
  keyboard.setReviewing(true);
  paint_white(62, false, false);
  EXPECT_GT(differing_in_top_band(fill), 0) << "2/3 in review";
  // The live note's outline.
  keyboard.setReviewing(false);
  // Note 65 is unmapped, and it is painted neither pressed nor hovered, so the accent colour can
  // come only from the live note.
  keyboard.setLiveNote(65);
  paint_white(65, false, false);
  // Two pixels inside the key's left edge at x = 10, where the outline runs.
  EXPECT_EQ(rgb(image.getPixelAt(12, 60)), rgb(accent));
}

}  // namespace
}  // namespace brindlex::murmelin::editor
