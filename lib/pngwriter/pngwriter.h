/* A small PNG picture class with the drawing operations the helicorder uses: lines, text in
 * a TrueType font, copying, renaming, box-filter scaling and 8-bit PNG output.  Its
 * operations and coordinates follow the common pngwriter interface so the plotter can be
 * built against either.
 *
 * Coordinates: x runs 1..width from the left, y runs 1..height from the bottom.  Drawing
 * outside the picture is ignored.  Colours are 0..65535 per channel, clamped. */
#ifndef PNGWRITER_H
#define PNGWRITER_H

#include <string>
#include <vector>

class pngwriter {
public:
    pngwriter();
    pngwriter(int width, int height, double backgroundcolour, const char *filename);
    pngwriter(const pngwriter &other);
    pngwriter &operator=(const pngwriter &other);
    ~pngwriter();

    void setcompressionlevel(int level);
    void pngwriter_rename(const char *newname);

    void plot(int x, int y, int red, int green, int blue);
    void line(int xfrom, int yfrom, int xto, int yto, int red, int green, int blue);
    void plot_text(char *face_path, int fontsize, int x_start, int y_start, double angle,
                   char *text, int red, int green, int blue);
    int get_text_width(char *face_path, int fontsize, char *text);

    /* Writes the picture to the current file name; the picture stays in memory. */
    void close();
    void scale_k(double k);

    int getwidth() const { return width_; }
    int getheight() const { return height_; }
    /* Colour channel 1..3 (red, green, blue) of pixel (x, y), 0..65535; 0 outside. */
    int read(int x, int y, int colour) const;

private:
    struct Rgb { unsigned short r, g, b; };
    Rgb *pixel(int x, int y);
    void blend(int x, int y, double coverage, int red, int green, int blue);

    int width_ = 0;
    int height_ = 0;
    int compression_ = -1;
    std::string filename_;
    std::vector<Rgb> pixels_;   /* row-major, top row first */
};

#endif /* PNGWRITER_H */
