// Writes the patcher window's images into a folder: make_ui_images <resources/UI>.
// Runs without a display (QT_QPA_PLATFORM=offscreen); its texts use the DejaVu fonts.
//
// One look for all of them: deep blue shapes with amber drawings, and a raven, the bird the
// patcher is named after. Sizes follow the window's layout (400 x 545): the logo fills the band
// above the patch row, the banner keeps to the bottom-left corner left of the buttons, the two
// link icons sit beside the buttons, and the window and pop-up icons are 64 x 64.

#include <cstdio>

#include <QColor>
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QString>

namespace {

const QColor kNavy(0x16, 0x23, 0x44);
const QColor kBlue(0x2C, 0x4A, 0x82);
const QColor kAmber(0xF2, 0xA9, 0x3B);
const QColor kPaleAmber(0xFF, 0xD9, 0x8A);
const QColor kCream(0xF6, 0xF1, 0xE6);
const QColor kPaleBlue(0xA9, 0xC1, 0xE6);

QImage blank(int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

void smooth(QPainter& painter)
{
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
}

// A raven perched on a branch, facing right, drawn in a 100 x 100 box at `box`.
void draw_raven(QPainter& painter, const QRectF& box, const QColor& bird, const QColor& eye)
{
    painter.save();
    painter.translate(box.topLeft());
    painter.scale(box.width() / 100.0, box.height() / 100.0);

    QPainterPath body;
    body.moveTo(93, 33);                                 // beak tip, a little hooked
    body.cubicTo(88, 26, 80, 21, 72, 21);                // thick upper beak to the forehead
    body.cubicTo(69, 17, 60, 16, 56, 24);                // crown and nape
    body.cubicTo(50, 34, 40, 46, 26, 58);                // back
    body.lineTo(3, 77);                                  // wedge tail, upper edge
    body.lineTo(8, 86);
    body.lineTo(32, 73);                                 // wedge tail, lower edge
    body.cubicTo(48, 80, 62, 74, 67, 62);                // belly
    body.cubicTo(70, 54, 71, 48, 69, 45);                // chest
    body.lineTo(73, 43);                                 // shaggy throat
    body.lineTo(70, 41);
    body.lineTo(75, 38);
    body.cubicTo(81, 36, 88, 36, 93, 33);                // lower beak
    body.closeSubpath();
    painter.setPen(Qt::NoPen);
    painter.setBrush(bird);
    painter.drawPath(body);

    // The folded wing, as a darker line along the back.
    QPen wing(eye, 2.4, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(wing);
    painter.setBrush(Qt::NoBrush);
    QPainterPath fold;
    fold.moveTo(60, 40);
    fold.cubicTo(56, 54, 44, 64, 24, 71);
    painter.drawPath(fold);

    painter.setPen(Qt::NoPen);
    painter.setBrush(eye);
    painter.drawEllipse(QPointF(67, 27), 3.2, 3.2);

    QPen legs(bird, 3, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(legs);
    painter.drawLine(QPointF(47, 73), QPointF(45, 88));
    painter.drawLine(QPointF(56, 70), QPointF(57, 88));
    QPen branch(bird, 4, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(branch);
    painter.drawLine(QPointF(20, 89), QPointF(84, 89));
    painter.restore();
}

// A rounded card with a top-to-bottom blue gradient and a thin amber edge.
void draw_card(QPainter& painter, const QRectF& rect, double radius, double edge)
{
    QLinearGradient fill(rect.topLeft(), rect.bottomLeft());
    fill.setColorAt(0, kBlue);
    fill.setColorAt(1, kNavy);
    painter.setPen(edge > 0 ? QPen(kAmber, edge) : QPen(Qt::NoPen));
    painter.setBrush(fill);
    const double inset = edge / 2;
    painter.drawRoundedRect(rect.adjusted(inset, inset, -inset, -inset), radius, radius);
}

QFont font(const char* family, double pixels, int weight, double spacing = 0)
{
    QFont f(family);
    f.setPixelSize(int(pixels));
    f.setWeight(QFont::Weight(weight));
    if (spacing != 0)
        f.setLetterSpacing(QFont::AbsoluteSpacing, spacing);
    f.setHintingPreference(QFont::PreferNoHinting);
    return f;
}

QImage make_logo()
{
    QImage image = blank(360, 200);
    QPainter painter(&image);
    smooth(painter);
    draw_card(painter, QRectF(0, 0, 360, 200), 18, 3);

    // The emblem: the raven in an amber ring.
    const QPointF centre(82, 100);
    QRadialGradient glow(centre, 70);
    glow.setColorAt(0, QColor(0x3A, 0x5C, 0x9C));
    glow.setColorAt(1, kNavy);
    painter.setPen(QPen(kAmber, 4));
    painter.setBrush(glow);
    painter.drawEllipse(centre, 60, 60);
    draw_raven(painter, QRectF(centre.x() - 44, centre.y() - 48, 88, 88), kAmber, kNavy);

    painter.setPen(kAmber);
    painter.setFont(font("DejaVu Serif", 31, QFont::Bold, 1.5));
    painter.drawText(QRectF(160, 52, 196, 50), Qt::AlignLeft | Qt::AlignVCenter, "CORVANE");
    painter.setPen(QPen(kAmber, 2));
    painter.drawLine(QPointF(162, 106), QPointF(338, 106));
    painter.setPen(kCream);
    painter.setFont(font("DejaVu Sans", 15, QFont::Bold));
    painter.drawText(QRectF(162, 114, 190, 24), Qt::AlignLeft | Qt::AlignVCenter, "Patch de traduction");
    painter.setFont(font("DejaVu Sans", 15, QFont::Normal));
    painter.drawText(QRectF(162, 136, 190, 24), Qt::AlignLeft | Qt::AlignVCenter, "française");
    return image;
}

// The translators' badge in the bottom-left corner.
QImage make_banner()
{
    QImage image = blank(100, 50);
    QPainter painter(&image);
    smooth(painter);
    draw_card(painter, QRectF(2, 2, 96, 46), 9, 1.5);
    draw_raven(painter, QRectF(4, 7, 34, 34), kAmber, kNavy);
    painter.setPen(kAmber);
    painter.setFont(font("DejaVu Sans", 11, QFont::Bold));
    painter.drawText(QRectF(38, 9, 56, 16), Qt::AlignHCenter | Qt::AlignVCenter, "Corvane");
    painter.setPen(kCream);
    painter.setFont(font("DejaVu Sans", 10, QFont::Normal));
    painter.drawText(QRectF(38, 25, 56, 16), Qt::AlignHCenter | Qt::AlignVCenter, "équipe FR");
    return image;
}

// The chat link: a speech bubble.
QImage make_chat_icon()
{
    QImage image = blank(32, 32);
    QPainter painter(&image);
    smooth(painter);
    draw_card(painter, QRectF(0, 0, 32, 32), 7, 0);

    QPainterPath bubble;
    bubble.addRoundedRect(QRectF(5, 6, 22, 15), 5, 5);
    QPainterPath tail;
    tail.moveTo(9, 19);
    tail.lineTo(8, 27);
    tail.lineTo(16, 20);
    tail.closeSubpath();
    painter.setPen(Qt::NoPen);
    painter.setBrush(kAmber);
    painter.drawPath(bubble.united(tail));
    painter.setBrush(kNavy);
    for (double x : {11.0, 16.0, 21.0})
        painter.drawEllipse(QPointF(x, 13.5), 1.8, 1.8);
    return image;
}

// The forum link: a globe.
QImage make_web_icon()
{
    QImage image = blank(36, 36);
    QPainter painter(&image);
    smooth(painter);
    QRadialGradient fill(QPointF(14, 12), 24);
    fill.setColorAt(0, kBlue);
    fill.setColorAt(1, kNavy);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawEllipse(QRectF(0.5, 0.5, 35, 35));

    const QPointF c(18, 18);
    const double r = 12;
    painter.setPen(QPen(kAmber, 1.8));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(c, r, r);
    painter.drawEllipse(c, r * 0.45, r);
    painter.drawLine(QPointF(c.x(), c.y() - r), QPointF(c.x(), c.y() + r));
    painter.drawLine(QPointF(c.x() - r, c.y()), QPointF(c.x() + r, c.y()));
    painter.drawLine(QPointF(c.x() - r * 0.87, c.y() - r * 0.5), QPointF(c.x() + r * 0.87, c.y() - r * 0.5));
    painter.drawLine(QPointF(c.x() - r * 0.87, c.y() + r * 0.5), QPointF(c.x() + r * 0.87, c.y() + r * 0.5));
    return image;
}

QImage make_window_icon()
{
    QImage image = blank(64, 64);
    QPainter painter(&image);
    smooth(painter);
    draw_card(painter, QRectF(0, 0, 64, 64), 14, 2.5);
    draw_raven(painter, QRectF(6, 6, 52, 52), kAmber, kNavy);
    return image;
}

// The pop-up faces: a pale blue sad one for errors, an amber smiling one for success.
QImage make_face(bool happy)
{
    QImage image = blank(64, 64);
    QPainter painter(&image);
    smooth(painter);
    const QPointF c(32, 32);
    QRadialGradient fill(QPointF(25, 22), 40);
    fill.setColorAt(0, happy ? kPaleAmber : QColor(0xD4, 0xE1, 0xF4));
    fill.setColorAt(1, happy ? kAmber : kPaleBlue);
    painter.setPen(QPen(kNavy, 3));
    painter.setBrush(fill);
    painter.drawEllipse(c, 29, 29);

    painter.setPen(Qt::NoPen);
    painter.setBrush(kNavy);
    painter.drawEllipse(QPointF(22, 26), 3.6, 4.6);
    painter.drawEllipse(QPointF(42, 26), 3.6, 4.6);

    painter.setPen(QPen(kNavy, 3.4, Qt::SolidLine, Qt::RoundCap));
    painter.setBrush(Qt::NoBrush);
    QPainterPath mouth;
    if (happy) {
        mouth.moveTo(19, 38);
        mouth.cubicTo(24, 49, 40, 49, 45, 38);
    } else {
        mouth.moveTo(21, 47);
        mouth.cubicTo(26, 39, 38, 39, 43, 47);
        // Brows that slope down to the outside.
        painter.drawLine(QPointF(16, 18), QPointF(25, 15));
        painter.drawLine(QPointF(48, 18), QPointF(39, 15));
    }
    painter.drawPath(mouth);

    if (!happy) {  // a tear under the left eye
        QPainterPath tear;
        tear.moveTo(19, 32);
        tear.cubicTo(16, 37, 15, 40, 19, 41);
        tear.cubicTo(23, 40, 22, 37, 19, 32);
        painter.setPen(Qt::NoPen);
        painter.setBrush(kBlue);
        painter.drawPath(tear);
    }
    return image;
}

bool save(const QImage& image, const QDir& folder, const char* name)
{
    const QString file = folder.filePath(name);
    if (!image.save(file, "PNG")) {
        std::fprintf(stderr, "make_ui_images: cannot write %s\n", file.toUtf8().constData());
        return false;
    }
    std::printf("%-12s %3d x %3d\n", name, image.width(), image.height());
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    QGuiApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_ui_images <output folder>\n");
        return 2;
    }
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    if (!folder.mkpath(".")) {
        std::fprintf(stderr, "make_ui_images: cannot create %s\n", argv[1]);
        return 1;
    }
    const bool written = save(make_logo(), folder, "logo.png") && save(make_banner(), folder, "tessik.png") &&
                         save(make_chat_icon(), folder, "discord.png") &&
                         save(make_web_icon(), folder, "web.png") &&
                         save(make_window_icon(), folder, "icon.png") &&
                         save(make_face(false), folder, "sad.png") && save(make_face(true), folder, "happy.png");
    return written ? 0 : 1;
}
