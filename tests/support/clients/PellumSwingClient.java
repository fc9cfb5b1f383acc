// The Swing twin of pellum-test-client (GTK 3): a text area in a scroll pane, a text field, a
// button, a check box, two radio buttons and a slider under the same names, printing "ready" and,
// with --geometry, "geometry WIDGET X Y W H" in the root window, as the other clients do.
// It is seen through the ATK bridge, which the test starts it with.
// usage: java PellumSwingClient [--title TEXT] [--position X Y] [--geometry]

import java.awt.BorderLayout;
import java.awt.Component;
import java.awt.FlowLayout;
import java.awt.Point;
import java.util.LinkedHashMap;
import java.util.Map;
import javax.swing.BoxLayout;
import javax.swing.ButtonGroup;
import javax.swing.JButton;
import javax.swing.JCheckBox;
import javax.swing.JFrame;
import javax.swing.JPanel;
import javax.swing.JRadioButton;
import javax.swing.JScrollPane;
import javax.swing.JSlider;
import javax.swing.JTextArea;
import javax.swing.JTextField;
import javax.swing.SwingUtilities;
import javax.swing.Timer;

public final class PellumSwingClient {
  private static final Map<String, Component> named = new LinkedHashMap<>();

  private static <T extends Component> T watch(T component, String name) {
    component.setName(name);
    named.put(name, component);
    return component;
  }

  public static void main(String[] args) {
    String title = "Pellum test client";
    int left = 0;
    int top = 0;
    boolean geometry = false;
    for (int i = 0; i < args.length; ++i) {
      if (args[i].equals("--title") && i + 1 < args.length) {
        title = args[++i];
      } else if (args[i].equals("--position") && i + 2 < args.length) {
        left = Integer.parseInt(args[++i]);
        top = Integer.parseInt(args[++i]);
      } else if (args[i].equals("--geometry")) {
        geometry = true;
      }
    }
    final String t = title;
    final int x = left;
    final int y = top;
    final boolean report = geometry;
    SwingUtilities.invokeLater(() -> show(t, x, y, report));
  }

  private static void show(String title, int left, int top, boolean report) {
    JFrame frame = new JFrame(title);
    frame.setDefaultCloseOperation(JFrame.EXIT_ON_CLOSE);
    JPanel box = new JPanel();
    box.setLayout(new BoxLayout(box, BoxLayout.Y_AXIS));
    StringBuilder lines = new StringBuilder();
    for (int i = 1; i <= 60; ++i) lines.append("Line ").append(i).append(" of some text.\n");
    JTextArea text = watch(new JTextArea(lines.toString(), 12, 40), "textview");
    JScrollPane scrolled = watch(new JScrollPane(text,
        JScrollPane.VERTICAL_SCROLLBAR_ALWAYS, JScrollPane.HORIZONTAL_SCROLLBAR_ALWAYS),
        "scrolled");
    watch(scrolled.getVerticalScrollBar(), "vscrollbar");
    box.add(scrolled);
    box.add(watch(new JTextField("an entry"), "entry"));
    JPanel row = new JPanel(new FlowLayout(FlowLayout.LEFT));
    row.add(watch(new JButton("Button"), "button"));
    row.add(watch(new JCheckBox("Check"), "check"));
    ButtonGroup group = new ButtonGroup();
    JRadioButton one = watch(new JRadioButton("One", true), "radio1");
    JRadioButton two = watch(new JRadioButton("Two"), "radio2");
    group.add(one);
    group.add(two);
    row.add(one);
    row.add(two);
    box.add(row);
    box.add(watch(new JSlider(0, 100, 50), "scale"));
    frame.getContentPane().add(box, BorderLayout.CENTER);
    frame.setSize(640, 520);
    frame.setLocation(left, top);
    frame.setVisible(true);
    // Once laid out and on the screen, where every named widget is.
    Timer later = new Timer(500, e -> {
      System.out.println("ready");
      if (report) {
        for (Map.Entry<String, Component> entry : named.entrySet()) {
          Component c = entry.getValue();
          Point p = c.getLocationOnScreen();
          System.out.println("geometry " + entry.getKey() + " " + p.x + " " + p.y + " "
              + c.getWidth() + " " + c.getHeight());
        }
      }
      System.out.flush();
    });
    later.setRepeats(false);
    later.start();
  }
}
